// The runner end to end, with small registries of fake tests: selection, order, concurrency,
// capture, reports and exit status.
#include "harness/runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace harness {
namespace {
namespace fs = std::filesystem;

// What the fake tests saw.  Test functions take no arguments, so they reach it through this one
// object, reset by each test of this file.
struct Journal {
  // Guards the events, counts and thread names while test threads write them; the suite reads them
  // without it after run() has returned.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  int running = 0;
  // The peak of running since the last reset. It does not fall when a test leaves, so it can still
  // be checked after the run.
  int most_running = 0;
  // Left alone by reset(), because a test sets it before calling run(), which resets the journal
  // first.
  fs::path sandbox_parent;
  std::vector<std::string> thread_names;

  void reset() {
    std::lock_guard lock(mutex);
    events.clear();
    thread_names.clear();
    running = most_running = 0;
  }
  void enter(const std::string& name) {
    std::lock_guard lock(mutex);
    events.push_back("start " + name);
    most_running = std::max(most_running, ++running);
    changed.notify_all();
  }
  void leave(const std::string& name) {
    std::lock_guard lock(mutex);
    events.push_back("end " + name);
    // No notification is needed here: waiters look at most_running, which a leaving test cannot
    // change.
    --running;
  }
  // Waits (bounded, for liveness only) until `n` tests run at once.
  bool wait_for_running(int n) {
    std::unique_lock lock(mutex);
    // Waits on the peak, not on running. Once the third test enters, one woken early may leave and
    // bring running down to 2 before the others look again; the peak stays at 3, so they still see
    // that they met.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return most_running >= n; });
  }
};

Journal& journal() {
  static Journal j;
  return j;
}

// The number makes each instantiation a separate function that still fits TestCase's argument-free
// pointer: recorded<3> writes "start t3" and "end t3".
template <int N>
void recorded() {
  const std::string name = "t" + std::to_string(N);
  journal().enter(name);
  log("output of " + name);
  journal().leave(name);
}

template <int N>
void meets_others() {
  journal().enter("m" + std::to_string(N));
  const bool met = journal().wait_for_running(3);
  // Comes before the check, which throws when the tests did not meet and would skip the end event
  // and the decrement.
  journal().leave("m" + std::to_string(N));
  check(met, "three tests should run at once");
}

void fails_with_sandbox() {
  journal().enter("failing");
  // A local, so its destructor runs while the failure below unwinds the stack. The file written
  // into it means that removal has to cope with a directory that is not empty.
  const TempDir sandbox = std::move(TempDir::create_in(journal().sandbox_parent)).value();
  (void)write_file(sandbox.path() / "left", "behind?");
  log("printed before failing");
  check_eq(1, 0, "should exit 0");
  // Reached only if check_eq fails to throw, which would put "end never" among the events. As it
  // is skipped, running stays raised until the next reset.
  journal().leave("never");
}

void throws_std_exception() {
  throw std::runtime_error("boom");
}

void records_thread_name() {
  std::string name;
#ifdef _WIN32
  // Looked up at run time, as the runner does.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Null where the system lacks the function; the name then stays empty.
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  PWSTR description = nullptr;
  // The cast goes through void (*)() because compilers may warn about a direct cast between unlike
  // function types.
  if (proc != nullptr && SUCCEEDED(reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
                             proc))(GetCurrentThread(), &description))) {
    for (const wchar_t* c = description; *c != L'\0'; ++c) name += static_cast<char>(*c);  // ASCII
    // GetThreadDescription allocates the string and leaves the caller to free it with LocalFree.
    LocalFree(description);
  }
#else
  char buffer[64] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  name = buffer;
#endif
  std::lock_guard lock(journal().mutex);
  journal().thread_names.push_back(name);
}

struct RunResult {
  int status;
  std::string out, err;
};

// Resets the journal before the run, so what a test reads afterwards belongs to its latest call
// alone. The tests below use `env` to give the thread count from outside the arguments.
RunResult run(std::span<const TestCase> registry, std::vector<std::string_view> args,
              std::optional<std::string_view> env = std::nullopt) {
  journal().reset();
  std::ostringstream out, err;
  const int status = run_main(registry, args, env, out, err);
  return {status, out.str(), err.str()};
}

// Deliberately out of name order: the runner sorts.
const TestCase kPassing[] = {
    {"c_third", recorded<3>}, {"a_first", recorded<1>}, {"b_second", recorded<2>}};

TEST(RunnerTest, ListAndFiltersSelectByName) {
  struct Case {
    std::vector<std::string_view> args;
    std::string listed;
  };
  // "_" matches all three names and --skip then drops a_first. "third" is only part of c_third, so
  // --exact lists nothing, yet the status is still 0. Two filters select the union, listed in name
  // order and not in argument order.
  const Case cases[] = {
      {{"--list"}, "a_first\nb_second\nc_third\n"},
      {{"--list", "second"}, "b_second\n"},
      {{"--list", "_", "--skip", "first"}, "b_second\nc_third\n"},
      {{"--list", "--exact", "third"}, ""},
      {{"--list", "--exact", "c_third", "a_first"}, "a_first\nc_third\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(kPassing, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.listed);
    EXPECT_TRUE(journal().events.empty()) << "--list must run nothing";
  }
}

TEST(RunnerTest, OneThreadRunsStrictlyInNameOrder) {
  // One thread is asked for twice, by option and then by environment value, and both must behave
  // alike.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string_view>, std::optional<std::string_view>>>{
           {{"--test-threads", "1"}, std::nullopt}, {{}, "1"}}) {
    const auto r = run(kPassing, args, env);
    EXPECT_EQ(r.status, 0);
    // With a second thread, "start t2" could come before "end t1"; strict pairs show that no two
    // tests overlapped.
    EXPECT_EQ(journal().events, (std::vector<std::string>{"start t1", "end t1", "start t2",
                                                          "end t2", "start t3", "end t3"}));
    EXPECT_NE(r.out.find("test a_first ... ok\ntest b_second ... ok\ntest c_third ... ok\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(RunnerTest, TestsRunAtTheSameTimeUpToTheThreadCount) {
  const TestCase meeting[] = {
      {"m1", meets_others<1>}, {"m2", meets_others<2>}, {"m3", meets_others<3>}};
  // Each test waits for a peak of 3, so with fewer threads the waits would time out and the status
  // would be 101.
  const auto r = run(meeting, {"--test-threads", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(journal().most_running, 3);

  const auto capped = run(kPassing, {"--test-threads", "2"});
  EXPECT_EQ(capped.status, 0);
  // An upper bound, not an equality: these tests are so short that two may never overlap.
  EXPECT_LE(journal().most_running, 2);
}

TEST(RunnerTest, AFailureIsReportedWithItsOutputAndStopsNoOtherTest) {
  const TempDir parent = std::move(TempDir::create()).value();
  journal().sandbox_parent = parent.path();
  const TestCase registry[] = {{"a_first", recorded<1>},
                               {"b_fails", fails_with_sandbox},
                               {"c_throws", throws_std_exception},
                               {"d_fourth", recorded<4>}};
  // One thread fixes the order of the events and of the report lines, so both can be compared
  // whole.
  const auto r = run(registry, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  // "start failing" has no matching end because the check threw, and c_throws records nothing. t4
  // still runs after both failures.
  EXPECT_EQ(journal().events, (std::vector<std::string>{"start t1", "end t1", "start failing",
                                                        "start t4", "end t4"}));
  EXPECT_TRUE(fs::is_empty(parent.path())) << "a failed test must leave no sandbox";
  // The elapsed time differs from run to run, so the expected text borrows what follows the last
  // space of the actual output. Everything before it is compared exactly.
  EXPECT_EQ(r.out,
            "\nrunning 4 tests\n"
            "test a_first ... ok\n"
            "test b_fails ... FAILED\n"
            "test c_throws ... FAILED\n"
            "test d_fourth ... ok\n"
            "\nfailures:\n"
            "\n---- b_fails ----\n"
            "printed before failing\n"
            "should exit 0\n  actual: 1\nexpected: 0\n"
            "\n---- c_throws ----\n"
            "test threw an exception: boom\n"
            "\nfailures:\n"
            "    b_fails\n"
            "    c_throws\n"
            "\ntest result: FAILED. 2 passed; 2 failed; 0 filtered out; finished in " +
                r.out.substr(r.out.rfind(' ') + 1));
  EXPECT_EQ(r.out.find("output of t1"), std::string::npos) << "passing output stays captured";
}

TEST(RunnerTest, ClosingLineCountsFilteredTests) {
  const auto r = run(kPassing, {"first"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nrunning 1 test\n"), std::string::npos);
  EXPECT_NE(r.out.find("\ntest result: ok. 1 passed; 0 failed; 2 filtered out; finished in "),
            std::string::npos)
      << r.out;
}

TEST(RunnerTest, NocaptureStreamsAndQuietPrintsOneCharacterATest) {
  // With one thread no other test's lines can fall between t1's output and its result.
  const auto live = run(kPassing, {"--nocapture", "--test-threads=1"});
  EXPECT_NE(live.out.find("output of t1\ntest a_first ... ok\n"), std::string::npos) << live.out;
  const auto quiet = run(kPassing, {"-q"});
  EXPECT_NE(quiet.out.find("\n...\n"), std::string::npos) << quiet.out;
}

TEST(RunnerTest, BadOptionsExit101WithOneLine) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--test-threads", "0"}, {"--bogus"}, {"--test-threads"}}) {
    const auto r = run(kPassing, args);
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(journal().events.empty());
  }
  // No option sets the thread count here, so the environment value is used and must be rejected as
  // strictly as a bad option.
  const auto env = run(kPassing, {}, "many");
  EXPECT_EQ(env.status, 101);
  EXPECT_EQ(env.err, "error: HOOK_CHAIN_TEST_THREADS must be a whole number from 1, got: 'many'\n");
}

TEST(RunnerTest, HelpPrintsUsage) {
  const auto r = run(kPassing, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--test-threads N"), std::string::npos);
  EXPECT_TRUE(journal().events.empty());
}

TEST(RunnerTest, EachTestRunsOnAThreadNamedAfterIt) {
  const TestCase registry[] = {{"names_its_thread_after_the_test", records_thread_name}};
  ASSERT_EQ(run(registry, {}).status, 0);
#ifdef _WIN32
  const std::string expected = "names_its_thread_after_the_test";
#else
  // A Linux thread name holds 16 bytes with its terminating NUL, so the 31-character test name is
  // cut to its first 15.
  const std::string expected = "names_its_threa";  // Linux keeps 15 bytes
#endif
  EXPECT_EQ(journal().thread_names, std::vector<std::string>{expected});
}

}  // namespace
}  // namespace harness
