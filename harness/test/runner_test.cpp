// The runner end to end, with small registries of fake tests: selection, order, concurrency,
// repetition, shuffling, capture, reports, thread start failures and exit status.
#include "harness/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include "build_paths.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include "system_facilities.hpp"
#endif

namespace harness {
namespace {
namespace fs = std::filesystem;

// What the fake tests saw.  Test functions take no arguments, so they reach it through this one
// object, reset by each test of this file.
struct Journal {
  // Guards the counters and lists while tests run on several threads. The gtest bodies read the
  // fields without it once run_main has returned.
  std::mutex mutex;
  // Notified by enter only. The one wait is on most_running, which does not fall during a run, so
  // leave has nothing to announce.
  std::condition_variable changed;
  std::vector<std::string> events;
  int running = 0;
  // The peak of `running` since the last reset. Tests compare it with the thread count once the
  // run is over, when `running` itself says nothing any more.
  int most_running = 0;
  std::map<std::string, int> running_by_name;
  // The highest number of runs of any single test in progress together. A value of 1 proves that
  // no test overlapped itself, however many different tests ran side by side.
  int most_running_of_one = 0;
  std::map<std::string, int> runs_by_name;
  // Left out of reset on purpose of order: the gtest bodies set it before they call run, and run
  // resets the journal first. Clearing it there would leave fails_with_sandbox without a parent
  // directory.
  fs::path sandbox_parent;
  std::vector<std::string> thread_names;
  std::vector<std::string> seen;  // what the tests read of their context

  // Called by run and run_in_room before the runner starts, so the journal holds the latest run
  // only. Whatever a test needs from one run must be read before it starts the next.
  void reset() {
    std::lock_guard lock(mutex);
    events.clear();
    thread_names.clear();
    seen.clear();
    running_by_name.clear();
    runs_by_name.clear();
    running = most_running = most_running_of_one = 0;
  }
  // Returns how many runs of `name` had started before this one.
  int enter(const std::string& name) {
    std::lock_guard lock(mutex);
    events.push_back("start " + name);
    most_running = std::max(most_running, ++running);
    most_running_of_one = std::max(most_running_of_one, ++running_by_name[name]);
    changed.notify_all();
    // The post-increment gives the count before this run: 0 for the first run, 1 for the second.
    // flaky and always_fails add 1 to get a run number that starts at 1.
    return runs_by_name[name]++;
  }
  // With `record` false the counters still fall but no "end" event is written, so a run that ended
  // by unwinding can be told from one that reached its end.
  void leave(const std::string& name, bool record = true) {
    std::lock_guard lock(mutex);
    if (record) events.push_back("end " + name);
    --running;
    --running_by_name[name];
  }
  // Waits (bounded, for liveness only) until `n` tests run at once.
  bool wait_for_running(int n) {
    std::unique_lock lock(mutex);
    // The condition looks at the peak, not at `running`. A test that wakes late still succeeds
    // when the others it met have already left. If the peak stays below `n` for 20 seconds the
    // result is false, and the caller fails instead of hanging.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return most_running >= n; });
  }
};

Journal& journal() {
  // A function-local static is initialised once, even if several test threads make the first call
  // together.
  static Journal j;
  return j;
}

// Each N gives a distinct function with its own journal name and its own output, so recorded<3>
// writes "start t3", "end t3" and logs "output of t3". These names differ from the registry names,
// which lets the tests check the two separately.
template <int N>
void recorded() {
  const std::string name = "t" + std::to_string(N);
  journal().enter(name);
  log("output of " + name);
  journal().leave(name);
}

// Passes only if three tests are in progress at once. With fewer threads each one would wait out
// the time limit and fail its check.
template <int N>
void meets_others() {
  journal().enter("m" + std::to_string(N));
  const bool met = journal().wait_for_running(3);
  // Comes before the check because a failing check leaves the function at once, and the running
  // count would then stay too high.
  journal().leave("m" + std::to_string(N));
  check(met, "three tests should run at once");
}

// Passes on its 1st, 4th and 5th runs and fails on the 2nd and 3rd, saying which run it was.
void flaky() {
  // The run number comes from the journal, not from a static variable, so it starts again at 1
  // with each call of run. Five repeats give 3 passes and 2 failures, three repeats give 1 pass
  // and 2 failures.
  const int run = journal().enter("flaky") + 1;
  log("flaky run " + std::to_string(run));
  journal().leave("flaky");
  check(run != 2 && run != 3, "flaky should pass, failed on run {}", std::to_string(run));
}

void always_fails() {
  const int run = journal().enter("broken") + 1;
  log("broken run " + std::to_string(run));
  journal().leave("broken");
  check(false, "broken always fails");
}

// Holds its run for a moment, so that an overlapping run of the same test would show.
void lingers() {
  journal().enter("lingers");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  journal().leave("lingers");
}

void fails_with_sandbox() {
  journal().enter("failing");
  // Its destructor lowers the running count while the failed check unwinds. It is declared before
  // the sandbox and so destroyed after it, which means the test counts as running until its
  // directory has been dealt with.
  struct Unwound {
    ~Unwound() { journal().leave("failing", false); }
  } unwound;
  const TempDir sandbox = std::move(TempDir::create_in(journal().sandbox_parent)).value();
  (void)write_file(sandbox.path() / "left", "behind?");
  log("printed before failing");
  // Fails by design, with 1 as the actual and 0 as the expected value. The report test matches
  // this text exactly.
  check_eq(1, 0, "should exit 0");
  // Reached only if the failed check above were to return. It would then add "end never" to the
  // events, and the exact comparison of events would show it.
  journal().leave("never");
}

// Makes no journal entry, so its run shows in the report but not in the events. It covers an
// exception that does not come from the harness's own checks.
void throws_std_exception() {
  throw std::runtime_error("boom");
}

std::string this_thread_name() {
  std::string name;
#ifdef _WIN32
  // Looked up at run time, as the runner does.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  PWSTR description = nullptr;
  // The cast goes through void (*)() because a direct cast between unrelated function types draws
  // a warning from some compilers. If the function is absent or the call fails, the name stays
  // empty.
  if (proc != nullptr && SUCCEEDED(reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
                             proc))(GetCurrentThread(), &description))) {
    for (const wchar_t* c = description; *c != L'\0'; ++c) name += static_cast<char>(*c);  // ASCII
    // GetThreadDescription allocates the string and leaves it to the caller to release with
    // LocalFree.
    LocalFree(description);
  }
#else
  // Zeroed first, so that a failed lookup yields an empty name and not stray bytes. Linux needs
  // room for at least 16 bytes, the terminator included.
  char buffer[64] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  name = buffer;
#endif
  return name;
}

void records_thread_name() {
  const std::string name = this_thread_name();
  std::lock_guard lock(journal().mutex);
  journal().thread_names.push_back(name);
}

// Puts the three context values in one string, such as "ctx 60000ms keep=no", so a single
// comparison covers them all.
void records_context() {
  const std::string seen = std::string(current_test_name()) + " " +
                           std::to_string(tool_timeout().count()) +
                           "ms keep=" + (keep_failed_sandboxes() ? "yes" : "no");
  std::lock_guard lock(journal().mutex);
  journal().seen.push_back(seen);
}

// A variable of the suite's own, SUITE_OWN, which may be unset or "good".
std::optional<std::string> own_variable_error(const EnvironmentLookup& environment) {
  // Follows the contract of an environment check: no value means the variable is acceptable, a
  // string is the message that the runner prints after "error: ". An unset variable passes, but
  // one set to the empty string is refused, since it is not "good".
  const auto value = environment("SUITE_OWN");
  if (!value || *value == "good") return std::nullopt;
  return "SUITE_OWN must be 'good', got: '" + *value + "'";
}
constexpr EnvironmentCheck kOwnChecks[] = {own_variable_error};

// The settings shared by all in-process runs here. The program name and the variable names turn up
// in the expected help and error texts, and the 60 second default is the 60000ms that the context
// test expects, so a change here must be made there too.
constexpr SuiteSettings kSettings{.program = "some_suite",
                                  .threads_variable = "SUITE_THREADS",
                                  .repeat_variable = "SUITE_REPEAT",
                                  .default_tool_timeout = std::chrono::seconds{60},
                                  .environment_checks = kOwnChecks};

struct RunResult {
  int status;
  std::string out, err;
};

// Runs the runner in this process with its streams, environment and thread starter replaced. Tests
// therefore depend neither on the real environment nor on the real output, and `start` lets a test
// make thread creation fail.
RunResult run(std::span<const TestCase> registry, std::vector<std::string_view> args,
              std::map<std::string, std::string> env = {},
              const ThreadStarter& start = start_thread) {
  journal().reset();
  std::ostringstream out, err;
  // Captures `env` by reference, which is enough because the lookup is used only during the
  // run_main call below. It tells an unset variable (no value) from one set to the empty string.
  const auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const RunnerIo io{.out = out, .err = err, .environment = lookup, .start = start};
  const int status = run_main(kSettings, registry, args, io);
  return {status, out.str(), err.str()};
}

std::vector<std::string> result_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The second condition drops the closing "test result:" line. A failure text that starts with
    // "test " is still taken for a result, as "test threw an exception: boom" would be, so tests
    // that count these lines keep throws_std_exception out of their registries.
    if (line.starts_with("test ") && !line.starts_with("test result:")) lines.push_back(line);
  }
  return lines;
}

// The report with its one varying part, the time, replaced.
// The report with its time as T, and the line numbers of this file's checks as N: the lines
// themselves are the self-test's to match, against the suite's source.
std::string without_time(std::string out) {
  // Turns "finished in 0.01s" into "finished in T", and below "runner_test.cpp:134 in " into
  // "runner_test.cpp:N in ". Without this the exact comparisons would break with each run's timing
  // and each edit that moves a check.
  out = std::regex_replace(out, std::regex("finished in [0-9.]+s"), "finished in T");
  return std::regex_replace(out, std::regex("runner_test\\.cpp:[0-9]+ in "),
                            "runner_test.cpp:N in ");
}

// Deliberately out of name order: the runner sorts.
const TestCase kPassing[] = {
    {"c_third", recorded<3>}, {"a_first", recorded<1>}, {"b_second", recorded<2>}};

TEST(RunnerTest, ListAndFiltersSelectByName) {
  struct Case {
    std::vector<std::string_view> args;
    std::string listed;
  };
  // Filters match by substring, and several of them select the union: the last case names c_third
  // before a_first and still lists them in name order. In the third case "_" matches all three
  // tests and --skip then takes one away.
  const Case cases[] = {
      {{"--list"}, "a_first\nb_second\nc_third\n"},
      {{"--list", "second"}, "b_second\n"},
      {{"--list", "_", "--skip", "first"}, "b_second\nc_third\n"},
      {{"--list", "--exact", "c_third", "a_first"}, "a_first\nc_third\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(kPassing, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.listed);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(journal().events.empty()) << "--list must run nothing";
  }
}

TEST(RunnerTest, ASelectionOfNothingWarnsAndPasses) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--list", "--exact", "third"}, {"nothing"}, {"--skip", "_"}}) {
    const auto r = run(kPassing, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: no test matches the filters\n") << testing::PrintToString(args);
    EXPECT_TRUE(journal().events.empty());
  }
  EXPECT_EQ(run({}, {}).err, "") << "an empty registry has no filters to blame";
}

TEST(RunnerTest, OneThreadRunsStrictlyInNameOrder) {
  // The flag and the environment variable must have the same effect, so both are run against the
  // same expectations.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string_view>, std::map<std::string, std::string>>>{
           {{"--test-threads", "1"}, {}}, {{}, {{"SUITE_THREADS", "1"}}}}) {
    const auto r = run(kPassing, args, env);
    EXPECT_EQ(r.status, 0);
    // With one thread each test ends before the next starts, so the whole list can be compared,
    // not only the order of the starts.
    EXPECT_EQ(journal().events, (std::vector<std::string>{"start t1", "end t1", "start t2",
                                                          "end t2", "start t3", "end t3"}));
    EXPECT_EQ(r.out.find("shuffle"), std::string::npos);
    EXPECT_NE(r.out.find("test a_first ... ok\ntest b_second ... ok\ntest c_third ... ok\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(RunnerTest, TestsRunAtTheSameTimeUpToTheThreadCount) {
  const TestCase meeting[] = {
      {"m1", meets_others<1>}, {"m2", meets_others<2>}, {"m3", meets_others<3>}};
  const auto r = run(meeting, {"--test-threads", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(journal().most_running, 3);

  const auto capped = run(kPassing, {"--test-threads", "2"});
  EXPECT_EQ(capped.status, 0);
  // Only an upper bound. These tests are so short that two of them may not overlap even with two
  // threads.
  EXPECT_LE(journal().most_running, 2);
}

TEST(RunnerTest, AFailureIsReportedWithItsOutputAndStopsNoOtherTest) {
  const TempDir parent = std::move(TempDir::create()).value();
  journal().sandbox_parent = parent.path();
  const TestCase registry[] = {{"a_first", recorded<1>},
                               {"b_fails", fails_with_sandbox},
                               {"c_throws", throws_std_exception},
                               {"d_fourth", recorded<4>}};
  const auto r = run(registry, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  // "start failing" has no matching end because the test unwound, and c_throws leaves no event at
  // all. The entries for t4 show that the run went on after both failures.
  EXPECT_EQ(journal().events, (std::vector<std::string>{"start t1", "end t1", "start failing",
                                                        "start t4", "end t4"}));
  EXPECT_TRUE(fs::is_empty(parent.path())) << "a failed test must leave no sandbox";
  EXPECT_EQ(without_time(r.out),
            "\nrunning 4 tests\n"
            "test a_first ... ok\n"
            "test b_fails ... FAILED\n"
            "test c_throws ... FAILED\n"
            "test d_fourth ... ok\n"
            "\nfailures:\n"
            "\n---- b_fails ----\n"
            "printed before failing\n"
            "  at harness/test/runner_test.cpp:N in fails_with_sandbox\n"
            "should exit 0\n  actual: 1\nexpected: 0\n"
            "\n---- c_throws ----\n"
            "test threw an exception: boom\n"
            "\nfailures:\n"
            "    b_fails\n"
            "    c_throws\n"
            "\ntest result: FAILED. 2 passed; 2 failed; 0 filtered out; finished in T\n\n");
  // The exact comparison above covers this already, but here a leak of passing output gets a
  // message of its own.
  EXPECT_EQ(r.out.find("output of t1"), std::string::npos) << "passing output stays captured";
}

TEST(RunnerTest, ClosingLineCountsFilteredTests) {
  const auto r = run(kPassing, {"first"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_time(r.out),
            "\nrunning 1 test\ntest a_first ... ok\n"
            "\ntest result: ok. 1 passed; 0 failed; 2 filtered out; finished in T\n\n");
}

TEST(RunnerTest, TestsSeeTheirOwnNameTheBoundAndTheKeepFlag) {
  const TestCase registry[] = {{"ctx", records_context}};
  ASSERT_EQ(run(registry, {}).status, 0);
  EXPECT_EQ(journal().seen, (std::vector<std::string>{"ctx 60000ms keep=no"}));
  // 0.0004 seconds is 0.4 ms, yet the test sees 1 ms: a small positive bound is not cut down to
  // zero.
  ASSERT_EQ(run(registry, {"--keep-sandboxes", "--tool-timeout", "0.0004"}).status, 0);
  EXPECT_EQ(journal().seen, (std::vector<std::string>{"ctx 1ms keep=yes"}));
}

TEST(RunnerTest, NocaptureStreamsAndNamesTheTestWhenSeveralRunAtOnce) {
  // With one thread there is no doubt whose output it is, so it comes without a prefix and just
  // before the result line of its test.
  const auto one_thread = run(kPassing, {"--nocapture", "--test-threads=1"});
  EXPECT_NE(one_thread.out.find("output of t1\ntest a_first ... ok\n"), std::string::npos)
      << one_thread.out;

  const auto threads = run(kPassing, {"--nocapture", "--test-threads=2"});
  for (const char* line :
       {"[a_first] output of t1\n", "[b_second] output of t2\n", "[c_third] output of t3\n"}) {
    EXPECT_NE(threads.out.find(line), std::string::npos) << line << threads.out;
  }
  // The prefix depends on how many tests can really overlap. Two threads are allowed here, but the
  // filter leaves one test, so its output is not marked.
  const auto one_test = run(kPassing, {"--nocapture", "--test-threads=2", "second"});
  EXPECT_NE(one_test.out.find("\noutput of t2\n"), std::string::npos) << one_test.out;

  const auto quiet = run(kPassing, {"-q"});
  // Quiet mode prints one dot for each of the three passing tests in place of the result lines.
  EXPECT_NE(quiet.out.find("\n...\n"), std::string::npos) << quiet.out;
}

TEST(RunnerTest, BadOptionsExit101WithOneLine) {
  // Covers values out of range, an unknown option and an option whose value is missing. Each must
  // give exactly one line on the error stream, nothing on the output and no test run.
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"--test-threads", "0"},
                                                                     {"--bogus"},
                                                                     {"--test-threads"},
                                                                     {"--repeat", "0"},
                                                                     {"--tool-timeout", "-1"}}) {
    const auto r = run(kPassing, args);
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(journal().events.empty());
  }
  const auto env = run(kPassing, {}, {{"SUITE_THREADS", "many"}});
  EXPECT_EQ(env.status, 101);
  EXPECT_EQ(env.err, "error: SUITE_THREADS must be a whole number from 1, got: 'many'\n");
  EXPECT_TRUE(journal().events.empty());
  // The suite's own variables are refused as the runner's are, before any test.
  const auto own = run(kPassing, {}, {{"SUITE_OWN", "bad"}});
  EXPECT_EQ(own.status, 101);
  EXPECT_TRUE(own.out.empty());
  EXPECT_EQ(own.err, "error: SUITE_OWN must be 'good', got: 'bad'\n");
  EXPECT_TRUE(journal().events.empty());
  // The counterpart of the case above: with an accepted value the same check lets the run go
  // ahead.
  EXPECT_EQ(run(kPassing, {}, {{"SUITE_OWN", "good"}}).status, 0);
}

TEST(RunnerTest, HelpAndListWorkWhateverTheVariablesHold) {
  // Each of these values is one that a normal run refuses, so success below shows that --help and
  // --list do not depend on them.
  const std::map<std::string, std::string> bad{
      {"SUITE_THREADS", "many"}, {"SUITE_REPEAT", "0"}, {"SUITE_OWN", "bad"}};
  const auto help = run(kPassing, {"--help"}, bad);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: some_suite [OPTIONS]")) << help.out;
  EXPECT_NE(help.out.find("also SUITE_THREADS"), std::string::npos);
  EXPECT_NE(help.out.find("also SUITE_REPEAT"), std::string::npos);
  const auto list = run(kPassing, {"--list"}, bad);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "a_first\nb_second\nc_third\n");
  EXPECT_TRUE(journal().events.empty());
}

TEST(RunnerTest, RepeatRunsEveryTestAfreshInRounds) {
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string_view>, std::map<std::string, std::string>>>{
           {{"--repeat", "3"}, {}},
           {{}, {{"SUITE_REPEAT", "3"}}},
           {{"--repeat=3"}, {{"SUITE_REPEAT", "9"}}}}) {
    std::vector<std::string_view> all = args;
    all.push_back("--test-threads=1");
    const auto r = run(kPassing, all, env);
    EXPECT_EQ(r.status, 0);
    // Round by round, t1 t2 t3 and then t1 again, rather than three runs of t1 in a row. Three
    // tests in three rounds make 9 result lines.
    std::vector<std::string> rounds;
    for (int i = 0; i < 3; ++i) {
      for (const char* t : {"t1", "t2", "t3"}) {
        rounds.push_back(std::string("start ") + t);
        rounds.push_back(std::string("end ") + t);
      }
    }
    EXPECT_EQ(journal().events, rounds);
    EXPECT_EQ(result_lines(r.out).size(), 9u);
    EXPECT_TRUE(r.out.starts_with("\nrunning 3 tests 3 times (9 runs)\n")) << r.out;
    EXPECT_NE(without_time(r.out).find("\ntest result: ok. 9 passed; 0 failed; 0 filtered out; "
                                       "each test run 3 times; finished in T\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(RunnerTest, RunsOfOneTestNeverOverlapWhileRunsOfOthersDo) {
  const TestCase registry[] = {{"lingers", lingers}};
  // Eight threads and a single test tempt the runner to overlap its runs. Each run lasts about 2
  // ms, long enough for an overlap to raise most_running_of_one to 2.
  ASSERT_EQ(run(registry, {"--repeat", "40", "--test-threads", "8"}).status, 0);
  EXPECT_EQ(journal().runs_by_name["lingers"], 40);
  EXPECT_EQ(journal().most_running_of_one, 1);

  const TestCase meeting[] = {
      {"m1", meets_others<1>}, {"m2", meets_others<2>}, {"m3", meets_others<3>}};
  // The peak belongs to the whole run, so after the first meeting later rounds pass without
  // waiting. It must be exactly 3 despite 8 threads: there are three tests and none may overlap
  // itself. Three tests times five rounds give the 15 lines.
  const auto r = run(meeting, {"--repeat", "5", "--test-threads", "8", "--shuffle-seed", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(journal().most_running, 3);
  EXPECT_EQ(journal().most_running_of_one, 1);
  EXPECT_EQ(result_lines(r.out).size(), 15u);
}

TEST(RunnerTest, FlakyAndBrokenTestsAreSummedUpOnce) {
  const TestCase registry[] = {
      {"b_flaky", flaky}, {"a_steady", recorded<1>}, {"c_broken", always_fails}};
  // The summary must be the same with one thread and with four, whatever order the runs finish in.
  for (const char* threads : {"1", "4"}) {
    const auto r = run(registry, {"--repeat", "5", "--test-threads", threads});
    EXPECT_EQ(r.status, 101);
    const auto lines = result_lines(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "test a_steady ... ok"), 5);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "test b_flaky ... ok"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "test b_flaky ... FAILED"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "test c_broken ... FAILED"), 5);
    const std::string summary = without_time(r.out.substr(r.out.find("\nfailures:\n")));
    // Each failing test appears once, with the output of its first failed run: run 2 for flaky,
    // run 1 for broken. Only a test that also passed is called flaky, so c_broken with 5 of 5 is
    // left out of that line. The totals are 5 + 3 = 8 passed and 2 + 5 = 7 failed.
    EXPECT_EQ(summary,
              "\nfailures:\n"
              "\n---- b_flaky ----\n"
              "flaky run 2\n"
              "  at harness/test/runner_test.cpp:N in flaky\n"
              "flaky should pass, failed on run 2\n"
              "\n---- c_broken ----\n"
              "broken run 1\n"
              "  at harness/test/runner_test.cpp:N in always_fails\n"
              "broken always fails\n"
              "\nfailures:\n"
              "    b_flaky (failed 2 of 5)\n"
              "    c_broken (failed 5 of 5)\n"
              "\nflaky: b_flaky failed 2 of 5\n"
              "\ntest result: FAILED. 8 passed; 7 failed; 0 filtered out; each test run 5 times; "
              "finished in T\n\n")
        << threads;
  }
}

// The test names in the order of the result lines.
std::vector<std::string> order_of(const std::string& out) {
  std::vector<std::string> names;
  // Skips the 5 characters of "test " and takes all up to the next space: "test a ... ok" gives
  // "a". Test names must therefore contain no space.
  for (const auto& line : result_lines(out)) names.push_back(line.substr(5, line.find(' ', 5) - 5));
  return names;
}

TEST(RunnerTest, AShuffleIsReproducedByItsPrintedSeed) {
  const TestCase registry[] = {{"a", recorded<1>}, {"b", recorded<2>}, {"c", recorded<3>},
                               {"d", recorded<4>}, {"e", recorded<5>}, {"f", recorded<6>}};
  const auto drawn = run(registry, {"--shuffle", "--test-threads", "1", "--repeat", "2"});
  ASSERT_EQ(drawn.status, 0);
  // Holds iterators into drawn.out, not copies, so `drawn` has to outlive each use of `seed`.
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(drawn.out, seed, std::regex("^shuffle seed: ([0-9]+)\n\n")))
      << "the seed comes first: " << drawn.out;
  const auto again =
      run(registry, {"--shuffle-seed", seed[1].str(), "--test-threads", "1", "--repeat", "2"});
  EXPECT_EQ(order_of(again.out), order_of(drawn.out));
  EXPECT_TRUE(again.out.starts_with("shuffle seed: " + seed[1].str() + "\n")) << again.out;

  // With one thread the order printed is the order run, the same every time, and not the name
  // order.
  const auto first = run(registry, {"--shuffle-seed", "7", "--test-threads", "1"});
  // Read from the journal before the next call of run, which would reset it.
  std::vector<std::string> started;
  for (const auto& e : journal().events) {
    // Index 7 is the digit after "start t". For "start t3" it gives '3' - '1' = 2 and so "c", the
    // registry name that goes with recorded<3>.
    if (e.starts_with("start t")) started.push_back(std::string(1, "abcdef"[e[7] - '1']));
  }
  EXPECT_EQ(order_of(first.out), started);
  EXPECT_EQ(order_of(run(registry, {"--shuffle-seed", "7", "--test-threads", "1"}).out),
            order_of(first.out));
  // Rests on seed 7 giving an order other than the sorted one. A change to the shuffle could by
  // chance break this line, at odds of 1 in 720 for six tests, without anything being wrong.
  EXPECT_NE(order_of(first.out), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// A thread starter that starts `allowed` threads and then fails as a process limit would.
ThreadStarter failing_after(int allowed) {
  // Shared ownership, so that copies of the starter draw on one count. An atomic member could not
  // be copied with the function object.
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void()> body) -> Result<std::thread> {
    // fetch_sub returns the old value. With `allowed` at 1 the first call sees 1 and starts a
    // thread, the second sees 0 and fails, and later ones see negative numbers and fail too.
    if (left->fetch_sub(1) <= 0) return Error{"Resource temporarily unavailable"};
    return start_thread(std::move(body));
  };
}

TEST(RunnerTest, ThreadsThatCannotStartMeanFewerThreads) {
  const TempDir parent = std::move(TempDir::create()).value();
  journal().sandbox_parent = parent.path();
  const TestCase registry[] = {{"a_first", recorded<1>},
                               {"b_fails", fails_with_sandbox},
                               {"c_names", records_thread_name},
                               {"d_flaky", flaky}};
  for (const int allowed : {0, 1, 2}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
    // With no thread allowed the tests run on this very thread and rename it, so its name is kept
    // for the comparison at the end of the loop.
    const std::string main_name = this_thread_name();
    const auto r =
        run(registry, {"--test-threads", "8", "--repeat", "3"}, {}, failing_after(allowed));
    EXPECT_EQ(r.status, 101);
    // Four tests times three rounds. Of the 12 runs, a_first and c_names pass 3 each and d_flaky
    // 1, which makes 7; b_fails fails 3 times and d_flaky twice, which makes 5.
    EXPECT_EQ(result_lines(r.out).size(), 12u) << r.out;
    EXPECT_EQ(journal().runs_by_name["t1"], 3);
    EXPECT_EQ(journal().runs_by_name["flaky"], 3);
    EXPECT_EQ(journal().most_running_of_one, 1);
    // With 0 threads allowed the main thread still runs one test at a time, hence the lower limit
    // of 1.
    EXPECT_LE(journal().most_running, std::max(allowed, 1));
    EXPECT_NE(without_time(r.out).find("\ntest result: FAILED. 7 passed; 5 failed; 0 filtered out; "
                                       "each test run 3 times; finished in T\n"),
              std::string::npos)
        << r.out;
    // Each run had a context of its own: the failure shows only what its own run printed.
    const std::string out = without_time(r.out);
    EXPECT_NE(
        out.find("\n---- b_fails ----\nprinted before failing\n"
                 "  at harness/test/runner_test.cpp:N in fails_with_sandbox\nshould exit 0\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(out.find("\n---- d_flaky ----\nflaky run 2\n"
                       "  at harness/test/runner_test.cpp:N in flaky\nflaky should pass"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(parent.path()));
    // Indexed by `allowed`, so the order of the texts must follow the values of the loop: 0, 1, 2.
    const std::string fewer[] = {"tests run one after another on the main thread",
                                 "the remaining tests run on the 1 thread running",
                                 "the remaining tests run on the 2 threads running"};
    EXPECT_EQ(r.err,
              "warning: could not start a thread for another test "
              "(Resource temporarily unavailable); " +
                  fewer[allowed] + "\n");
    // One entry for each of the three runs, also when the main thread does the work. The name has
    // 7 characters, so the Linux limit on thread names does not shorten it.
    EXPECT_EQ(journal().thread_names, std::vector<std::string>(3, "c_names"));
    EXPECT_EQ(this_thread_name(), main_name) << "the main thread gets its name back";
  }
}

// A real limit on processes: the suite of the interrupt tests, run under RLIMIT_NPROC as a user
// of its own, with two tests to run on eight threads and room for its own two threads and two
// more tasks.  The runner must measure the room and run one test at a time, saying so once; both
// tests still run.  Root is not bound by the limit, hence a user of its own, whose tasks are the
// suite's alone.
TEST(RunnerTest, AProcessLimitIsMeasuredAndTheThreadsFitted) {
#ifdef _WIN32
  GTEST_SKIP() << "RLIMIT_NPROC is a POSIX limit";
#else
  if (!HOOK_CHAIN_HAVE_PROC) GTEST_SKIP() << "needs /proc, where the runner counts a user's tasks";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the suite as nobody";
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"}) {
    if (!path_exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  // The user of its own must reach its TMPDIR: a private one lets nobody else in.
  const fs::path where = test_processes::temp_parent_for_others();
  if (where.empty()) GTEST_SKIP() << "no temp dir that another user can reach";
  if (!test_processes::others_reach(fs::path(kHangingSuite).parent_path())) {
    GTEST_SKIP() << "another user cannot reach " << kHangingSuite;
  }
  const TempDir tmp = std::move(TempDir::create_in(where)).value();
  const uid_t id = test_processes::user_of_its_own();
  // The directory was created by root, so it is handed to the other user, who must be able to
  // create sandboxes in it.
  ASSERT_EQ(::chown(tmp.path().c_str(), id, id), 0);
  const std::string user = std::to_string(id);
  // The order of the chain matters: prlimit sets the limit, setpriv then switches the user, and
  // the suite inherits both. The limit counts the tasks of the user that the suite ends up with.
  const Command command{
      "/usr/bin/prlimit",
      {"--nproc=4", "/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
       kHangingSuite, "--test-threads", "8", "--exact", "passes_at_once", "fails_in_a_sandbox"},
      {{"TMPDIR", path_to_utf8(tmp.path())}}};
  const auto outcome = run_process(command, "", std::chrono::seconds{60});
  ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  const std::string& out = outcome.output().out.bytes;
  const std::string& err = outcome.output().err.bytes;
  if (err.find("Permission denied") != std::string::npos)
    GTEST_SKIP() << "uid " << id << ": " << err;
  // 101 is the expected status, since one of the two selected tests fails by design.
  EXPECT_EQ(outcome.output().exit_code, 101) << out << err;
  // The figures are the kernel's count, which the suite's own tasks make.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("warning: the process limit \\(4 tasks, [0-9]+ in use\\) leaves room for 1 "
                      "test at once, each with its tool; running 1 at once instead of 2\n")))
      << err;
  EXPECT_EQ(result_lines(out), (std::vector<std::string>{"test fails_in_a_sandbox ... FAILED",
                                                         "test passes_at_once ... ok"}))
      << out;
  EXPECT_EQ(out.find("could not start"), std::string::npos) << out;
#endif
}

// Records how many tests run as it starts and as it ends, for a test that must have the run to
// itself; it lingers so that one started beside it would show.
void must_be_alone() {
  const std::string name(current_test_name());
  journal().enter(name);
  // enter has already counted this test, so a test that has the run to itself reads 1, both here
  // and after the pause.
  const int at_start = journal().running;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // The scope ends before leave is called. leave locks the same mutex, which is not recursive,
    // so holding it any longer would block this thread on itself.
    std::lock_guard lock(journal().mutex);
    journal().seen.push_back(name + " " + std::to_string(at_start) + " " +
                             std::to_string(journal().running));
  }
  journal().leave(name);
}

template <int N>
void lingers_a_moment() {
  const std::string name = "l" + std::to_string(N);
  journal().enter(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  journal().leave(name);
}

// A run with the given descriptor room, as a descriptor limit would leave it.
RunResult run_in_room(std::span<const TestCase> registry, std::vector<std::string_view> args,
                      std::size_t descriptors) {
  journal().reset();
  std::ostringstream out, err;
  const RunnerIo io{.out = out,
                    .err = err,
                    .environment = [](std::string_view) { return std::optional<std::string>(); },
                    .descriptor_room =
                        [descriptors] {
                          // Nothing counts as in use, so the runner has the full number to share
                          // out, whatever this process really holds open.
                          return std::optional<DescriptorRoom>({.limit = descriptors, .in_use = 0});
                        }};
  const int status = run_main(kSettings, registry, args, io);
  return {status, out.str(), err.str()};
}

// A test that runs alone, or one whose stated needs leave no room beside it, starts only when no
// other test runs, and none starts beside it; it still gets its turn among tests that keep
// starting, in whatever order they run, and the others still run several at once.
TEST(RunnerTest, ATestThatRunsAloneOrNeedsTheRoomHasTheRunToItself) {
  // 35 and another test's 8 make 43, more than the 40 available, so this test fits only by itself.
  // Four ordinary tests need 4 times 8 = 32 and do fit, which is why no warning is expected below.
  const TestNeeds most = {.tasks = 2, .descriptors = 35};  // of 40, beside 8 per test
  const TestCase registry[] = {
      {"alone_first", must_be_alone, true}, {"b", lingers_a_moment<1>},
      {"c", lingers_a_moment<2>},           {"d_needs_most", must_be_alone, false, most},
      {"e", lingers_a_moment<3>},           {"f_alone", must_be_alone, true},
      {"g", lingers_a_moment<4>},           {"h", lingers_a_moment<5>}};
  // Several fixed seeds put the tests that run alone at different places among the others, and a
  // failure can be repeated from the seed in its message.
  for (const char* seed : {"1", "2", "3", "4"}) {
    const auto r =
        run_in_room(registry, {"--test-threads", "4", "--repeat", "3", "--shuffle-seed", seed}, 40);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "") << "room for the 4 threads asked for";
    EXPECT_EQ(result_lines(r.out).size(), 24u);
    // Three of the eight tests use must_be_alone and each runs three times. ASSERT stops here on a
    // wrong count, as the loop below would pass on an empty list.
    ASSERT_EQ(journal().seen.size(), 9u);
    for (const auto& seen : journal().seen) {
      EXPECT_TRUE(seen.ends_with(" 1 1")) << "seed " << seed << ": " << seen;
    }
    EXPECT_GE(journal().most_running, 2) << "the others still share the run";
  }
}

// A real descriptor limit, which binds every user: the suite of the interrupt tests, under
// RLIMIT_NOFILE of 16, with two tests to run on eight threads, has room for one test's pipes and
// files at a time; it must measure that and say so once, and both tests still run.
TEST(RunnerTest, ADescriptorLimitIsMeasuredAndTheThreadsFitted) {
#ifdef _WIN32
  GTEST_SKIP() << "RLIMIT_NOFILE is a POSIX limit";
#else
  if (!path_exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs /usr/bin/prlimit";
  const TempDir tmp = std::move(TempDir::create()).value();
  // No change of user is needed here, unlike for the process limit, because the descriptor limit
  // applies to each process, root's too.
  const Command command{"/usr/bin/prlimit",
                        {"--nofile=16", kHangingSuite, "--test-threads", "8", "--exact",
                         "passes_at_once", "fails_in_a_sandbox"},
                        {{"TMPDIR", path_to_utf8(tmp.path())}}};
  const auto outcome = run_process(command, "", std::chrono::seconds{60});
  ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  const std::string& out = outcome.output().out.bytes;
  const std::string& err = outcome.output().err.bytes;
  EXPECT_EQ(outcome.output().exit_code, 101) << out << err;
  // The number of open descriptors is left to the pattern, since it depends on what the suite
  // inherits. The limit and the resulting single test are fixed.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("warning: the descriptor limit \\(16 descriptors, [0-9]+ open\\) leaves "
                      "room for 1 test at once, each with its tool; running 1 at once instead "
                      "of 2\n")))
      << err;
  EXPECT_EQ(result_lines(out), (std::vector<std::string>{"test fails_in_a_sandbox ... FAILED",
                                                         "test passes_at_once ... ok"}))
      << out;
#endif
}

TEST(RunnerTest, EachTestRunsOnAThreadNamedAfterIt) {
  const TestCase registry[] = {{"names_its_thread_after_the_test", records_thread_name}};
  ASSERT_EQ(run(registry, {}).status, 0);
#ifdef _WIN32
  const std::string expected = "names_its_thread_after_the_test";
#else
  // The first 15 characters of the test name. The runner must shorten the name itself or the
  // thread would keep its old one, as Linux refuses a longer name outright.
  const std::string expected = "names_its_threa";  // Linux keeps 15 bytes
#endif
  EXPECT_EQ(journal().thread_names, std::vector<std::string>{expected});
}

}  // namespace
}  // namespace harness
