// Tests of run_process against process_test_child: exit codes, exact bytes both ways, the
// environment overlay, large outputs, spawn and write failures, the child's signal state, bounded
// waits that take grandchildren down too, and runs on many threads at once.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "harness/system.hpp"

#ifndef PROCESS_TEST_CHILD
#error "PROCESS_TEST_CHILD must name the process_test_child executable"
#endif

namespace harness {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough that only a hang reaches it; it turns a hang into a failure.
constexpr milliseconds kGenerous{60'000};

// What a bound that must outlast a child's start gets on top: starting a process is slow on
// Windows (seconds, under Wine on a busy machine).
#ifdef _WIN32
constexpr milliseconds kStartAllowance{8000};
#else
constexpr milliseconds kStartAllowance{0};
#endif

Command child(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {}) {
  return Command{fs::path(PROCESS_TEST_CHILD), std::move(args), std::move(env)};
}

std::string stage_name(RunStage s) {
  switch (s) {
    case RunStage::Spawn:
      return "Spawn";
    case RunStage::Write:
      return "Write";
    case RunStage::Wait:
      return "Wait";
    case RunStage::TimedOut:
      return "TimedOut";
  }
  return "?";
}

// Runs and insists on a completed run, showing the error otherwise.
ProcessOutput run_ok(const Command& cmd, std::string_view input = {},
                     milliseconds timeout = kGenerous) {
  RunOutcome r = run_process(cmd, input, timeout);
  EXPECT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
  return r.ok() ? std::move(r.output()) : ProcessOutput{};
}

// For the tests of the bound itself: a run that ignores its bound fails the test instead of
// hanging the suite (the stuck run is left behind on a thread of its own).  A run that ends is
// joined, so that its thread is gone before the fixture looks for leftovers.
std::optional<RunOutcome> run_watched(Command cmd, milliseconds timeout) {
  auto outcome = std::make_shared<std::promise<RunOutcome>>();
  auto done = outcome->get_future();
  std::thread runner([outcome, cmd = std::move(cmd), timeout] {
    outcome->set_value(run_process(cmd, "", timeout));
  });
  if (done.wait_for(timeout + kGenerous) != std::future_status::ready) {
    runner.detach();
    return std::nullopt;
  }
  runner.join();
  return done.get();
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Same pattern as the child's "flood".
char flood_byte(bool err, std::size_t i) {
  return err ? static_cast<char>((i % 241) ^ 0x5a) : static_cast<char>(i % 251);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 17) % 256);
  return s;
}

// A directory of its own under the test temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    // Named by process too: ctest runs each test in a process of its own, all at once.
    path_ =
        fs::path(::testing::TempDir()) /
        ("process_test_" + std::to_string(current_process_id()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every test must leave the process as it found it: no descriptor left open, no child left
// unreaped.
class ProcessTest : public ::testing::Test {
#ifndef _WIN32
 protected:
  void SetUp() override {
    fds_before_ = open_fds();
  }
  void TearDown() override {
    // Descriptors are compared by number and by what they refer to, and the leftovers are named,
    // so that a failure says which pipe or file stayed open.  A short settling wait lets
    // anything that is still closing (outside run_process's control) finish first; a real leak
    // stays and fails all the same.
    std::map<int, std::string> now = open_fds();
    for (int i = 0; i < 200 && now != fds_before_; ++i) {
      std::this_thread::sleep_for(milliseconds{10});
      now = open_fds();
    }
    EXPECT_EQ(describe(now), describe(fds_before_)) << "a run left a descriptor open";
    int status = 0;
    pid_t zombie = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(zombie, -1) << "a run left a child behind (waitpid gave " << zombie << ")";
  }

 private:
  // Every open descriptor below 1024, with its /proc link target where there is one ("pipe:[N]",
  // a path), so that a descriptor closed and reopened as something else counts as a change.
  static std::map<int, std::string> open_fds() {
    std::map<int, std::string> fds;
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1) continue;
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      char target[512];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    return fds;
  }
  static std::string describe(const std::map<int, std::string>& fds) {
    std::string out;
    for (const auto& [fd, target] : fds) out += std::to_string(fd) + " -> " + target + "\n";
    return out;
  }
  std::map<int, std::string> fds_before_;
#endif
};

TEST_F(ProcessTest, ExitCodeIsTheChildsOwnOrMinusOneForASignal) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "255"}, 255},
#ifndef _WIN32
      {{"kill-self"}, -1},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(run_ok(child(c.args)).exit_code, c.exit_code);
  }
}

TEST_F(ProcessTest, OutputComesBackByteForByteOnItsOwnStream) {
  struct Case {
    const char* stream;
    const char* hex;
    const char* what;
  };
  const Case cases[] = {
      {"out", "", "nothing"},
      {"out", "6f6b0a0a0a", "trailing line feeds"},
      {"out", "ff fe c328 80 00 41", "invalid UTF-8 and a NUL"},
      {"out", "610d0a620d", "CR LF and a lone CR"},
      {"err", "e282ac ed a080 0a", "UTF-8 and a lone surrogate on stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    ProcessOutput out = run_ok(child({"write", c.stream, hex}));
    const bool err = std::string(c.stream) == "err";
    EXPECT_EQ(err ? out.err.bytes : out.out.bytes, from_hex(hex));
    EXPECT_EQ(err ? out.out.bytes : out.err.bytes, "");
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST_F(ProcessTest, ArgumentsArriveVerbatim) {
  // The awkward ones are those a Windows command line has to quote and escape.
  const std::vector<std::string> args = {
      "plain",         "",
      "two words",     "tab\there",
      "quote\"inside", "\"",
      "trailing\\",    "with space\\",
      "a\\\\\"b",      "\\\\server\\share",
      "*.txt",         "--flag=x y",
      "line\nbreak",   "caf\xc3\xa9 \xe2\x82\xac",
  };
  std::vector<std::string> argv{"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(run_ok(child(argv)).out.bytes, expected);
}

TEST_F(ProcessTest, ProgramAtAPathWithSpacesAndNonAsciiLetters) {
  TempDir dir;
  const fs::path program = dir.path() / u8"dir \u00e9\u00fc" /
                           (u8"child \u20ac" + fs::path(PROCESS_TEST_CHILD).extension().u8string());
  fs::create_directories(program.parent_path());
  fs::copy_file(PROCESS_TEST_CHILD, program);
  EXPECT_EQ(run_ok(Command{program, {"exit", "7"}, {}}).exit_code, 7);
}

TEST_F(ProcessTest, InputIsDeliveredExactlyAndThenEndOfInput) {
  struct Case {
    std::string input;
    const char* what;
  };
  const Case cases[] = {
      {"", "empty"},
      {"{\"event\":\"stop\"}\n\n", "a line and trailing line feeds"},
      {std::string("\0\xff\xfe\r\n\x80", 6), "binary bytes"},
      // More than both pipe buffers together: the child answers while we still write.
      {pattern(3 * 1024 * 1024 + 7, 1), "larger than the pipe buffers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOutput out = run_ok(child({"echo"}), c.input);
    EXPECT_TRUE(out.out.bytes == c.input)
        << "got " << out.out.bytes.size() << " bytes of " << c.input.size();
    EXPECT_EQ(out.err.bytes, "eof");  // the child saw end-of-input, right after the input
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST_F(ProcessTest, EnvironmentOverlayReplacesAndAddsAndLeavesTheRestInherited) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) GTEST_SKIP() << "needs PATH in the test's environment";
  const std::string inherited_path = path;

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> names;
    std::vector<std::string> expected;  // "$PATH": the caller's own value
    const char* what;
  };
  const Case cases[] = {
      {{}, {"PATH", "HC_PROCESS_TEST_NEW"}, {"$PATH", "<unset>"}, "no overlay"},
      {{{"PATH", "/overlay/bin"}}, {"PATH"}, {"/overlay/bin"}, "replaces an inherited one"},
      {{{"HC_PROCESS_TEST_NEW", "fresh"}},
       {"HC_PROCESS_TEST_NEW", "PATH"},
       {"fresh", "$PATH"},
       "adds a new one, others unchanged"},
      {{{"HC_PROCESS_TEST_NEW", ""}}, {"HC_PROCESS_TEST_NEW"}, {""}, "empty is set, not unset"},
      {{{"HC_PROCESS_TEST_NEW", "a=b c\tUTF-8 \xc3\xa9"}},
       {"HC_PROCESS_TEST_NEW"},
       {"a=b c\tUTF-8 \xc3\xa9"},
       "value kept verbatim"},
      {{{"HC_PROCESS_TEST_NEW", "first"}, {"HC_PROCESS_TEST_NEW", "second"}},
       {"HC_PROCESS_TEST_NEW"},
       {"second"},
       "the last of a repeated name wins"},
#ifndef _WIN32
      {{{"path", "lower"}}, {"path", "PATH"}, {"lower", "$PATH"}, "names are case-sensitive"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"env"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    std::string expected;
    for (const auto& e : c.expected) expected += (e == "$PATH" ? inherited_path : e) + "\n";
    EXPECT_EQ(run_ok(child(args, c.env)).out.bytes, expected);
  }
  EXPECT_EQ(std::getenv("PATH"), inherited_path) << "the caller's environment changed";
  EXPECT_EQ(std::getenv("HC_PROCESS_TEST_NEW"), nullptr) << "the caller's environment changed";
}

#ifdef _WIN32
// Windows compares variable names without regard to case: an inherited "Home" left beside the
// overlay's "HOME" would be the one the child finds.
TEST_F(ProcessTest, OverlayReplacesAnInheritedNameThatDiffersOnlyInCase) {
  wchar_t saved[32768];
  const DWORD saved_size = ::GetEnvironmentVariableW(L"Home", saved, 32768);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Home", L"C:\\caller\\home"));
  ProcessOutput out = run_ok(child({"env-entries", "home"}, {{"HOME", "C:\\sandbox \xc3\xa9"}}));
  ::SetEnvironmentVariableW(L"Home", saved_size > 0 ? saved : nullptr);
  EXPECT_EQ(out.out.bytes, "HOME=C:\\sandbox \xc3\xa9\n");
}
#endif

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotStall) {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  ProcessOutput out = run_ok(child({"flood", std::to_string(kSize)}));
  ASSERT_EQ(out.out.bytes.size(), kSize);
  ASSERT_EQ(out.err.bytes.size(), kSize);
  for (bool err : {false, true}) {
    const std::string& got = err ? out.err.bytes : out.out.bytes;
    std::size_t i = 0;
    while (i < kSize && got[i] == flood_byte(err, i)) ++i;
    EXPECT_EQ(i, kSize) << (err ? "stderr" : "stdout") << " differs at byte " << i;
  }
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(ProcessTest, SpawnFailureReportsTheSystemsDescription) {
  TempDir dir;
#ifdef _WIN32
  // Windows and Wine word their messages differently ("The system cannot find the file
  // specified." against "File not found."), so the code is checked, and that its words came
  // without the line break that FormatMessage ends them with.
  using Expected = DWORD;
#else
  using Expected = const char*;
#endif
  struct Case {
    Command cmd;
    Expected expected;
    const char* what;
  };
  std::vector<Case> cases{
#ifdef _WIN32
      {Command{dir.path() / "missing.exe", {}, {}}, ERROR_FILE_NOT_FOUND, "missing program"},
      {Command{dir.path() / "missing-dir" / "tool.exe", {}, {}}, ERROR_PATH_NOT_FOUND,
       "missing directory"},
      {Command{dir.path() / "no-format.exe", {}, {}}, ERROR_BAD_EXE_FORMAT, "not a program"},
      {child({std::string("nul\0inside", 10)}), ERROR_INVALID_PARAMETER, "NUL in an argument"},
      {child({"exit", "0"}, {{"A=B", "c"}}), ERROR_INVALID_PARAMETER, "'=' in a variable name"},
      {child({"exit", "0"}, {{"", "c"}}), ERROR_INVALID_PARAMETER, "empty variable name"},
      {child({"caf\xe9"}), ERROR_NO_UNICODE_TRANSLATION, "an argument that is not UTF-8"},
#else
      {Command{dir.path() / "missing", {}, {}}, "No such file or directory", "missing program"},
      {Command{dir.path() / "missing-dir" / "tool", {}, {}}, "No such file or directory",
       "missing directory"},
      {Command{dir.path() / "not-executable", {}, {}}, "Permission denied", "not executable"},
      {Command{dir.path(), {}, {}}, "Permission denied", "a directory"},
      {Command{dir.path() / "no-format", {}, {}}, "Exec format error", "not a program"},
      {child({std::string("nul\0inside", 10)}), "Invalid argument", "NUL in an argument"},
      {child({"exit", "0"}, {{"A=B", "c"}}), "Invalid argument", "'=' in a variable name"},
      {child({"exit", "0"}, {{"", "c"}}), "Invalid argument", "empty variable name"},
#endif
  };
#ifdef _WIN32
  std::ofstream(dir.path() / "no-format.exe") << "neither a script nor a binary\n";
#else
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\nexit 0\n";
  std::ofstream(dir.path() / "no-format") << "neither a script nor a binary\n";
  fs::permissions(dir.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir.path() / "no-format", fs::perms::owner_all);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOutcome r = run_process(c.cmd, "input", kGenerous);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(stage_name(r.error().stage), "Spawn");
#ifdef _WIN32
    EXPECT_EQ(r.error().system_code, static_cast<int>(c.expected)) << r.error().description;
    const std::string& words = r.error().description;
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
#else
    EXPECT_EQ(r.error().description, c.expected);
#endif
  }
}

TEST_F(ProcessTest, ChildClosingStdinEarlyIsAWriteFailureNotOurDeath) {
  // Far more than any pipe buffer, so the write cannot be absorbed before the child is gone.
  const std::string input = pattern(8 * 1024 * 1024, 2);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RunOutcome r = run_process(child({"close-stdin"}), input, kGenerous);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(stage_name(r.error().stage), "Write");
#ifndef _WIN32
    EXPECT_EQ(r.error().description, "Broken pipe");
#endif
  }
  // Still here, and the fixture checks the child was reaped and every pipe closed.
}

#ifndef _WIN32
TEST_F(ProcessTest, ChildStartsWithDefaultSigpipeAndAnEmptyMask) {
  // Run from a thread that blocks signals: the child must not inherit its mask, nor the
  // ignored SIGPIPE that run_process gives the caller.
  std::string report;
  std::thread runner([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    report = run_ok(child({"signals"})).out.bytes;
  });
  runner.join();
  EXPECT_EQ(report, "sigpipe=default mask=empty\n");

  struct sigaction ours {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &ours), 0);
  EXPECT_EQ(ours.sa_handler, SIG_IGN) << "the caller is not protected from SIGPIPE";
}
#endif

TEST_F(ProcessTest, BoundedRunKillsAChildThatDoesNotEnd) {
  struct Case {
    const char* mode;
    const char* what;
  };
  const Case cases[] = {
      {"sleep-forever", "outputs open"},
      {"close-outputs-and-sleep", "outputs closed, still running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RunOutcome> r = run_watched(child({c.mode}), milliseconds{200});
    ASSERT_TRUE(r) << "the run did not keep to its bound";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
    EXPECT_EQ(r->error().description, "");
  }
}

TEST_F(ProcessTest, StoppedRunKeepsWhatTheChildWroteSoFar) {
  // The child must have started and written before the bound.
  std::optional<RunOutcome> r = run_watched(child({"sleep-forever", "stuck waiting for a lock\n"}),
                                            milliseconds{300} + kStartAllowance);
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
  EXPECT_EQ(r->error().partial.err.bytes, "stuck waiting for a lock\n");
  EXPECT_EQ(r->error().partial.out.bytes, "");
}

#ifdef _WIN32
using Pid = DWORD;
bool has_ended(Pid pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}
void kill_leftover(Pid pid) {
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}
#else
using Pid = pid_t;
// Gone, or a zombie waiting for whoever inherited it: either way it holds nothing open.
bool has_ended(Pid pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 &&
         line[close_paren + 2] == 'Z';
}
void kill_leftover(Pid pid) {
  ::kill(pid, SIGKILL);
}
#endif

TEST_F(ProcessTest, BoundedRunKillsAGrandchildHoldingTheOutput) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "grandchild.pid";
  // The bound only has to outlast the start of the child and of its grandchild, so it is a loose
  // one.
  std::optional<RunOutcome> r =
      run_watched(child({"grandchild", pidfile.string()}), milliseconds{2000} + kStartAllowance);
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");

  Pid grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, Pid{0}) << "the child did not record its grandchild";
  bool ended = false;
  for (int i = 0; i < 1000 && !(ended = has_ended(grandchild)); ++i)
    std::this_thread::sleep_for(milliseconds{10});
  EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived the run";
  if (!ended) kill_leftover(grandchild);
}

TEST_F(ProcessTest, RunsOnOtherThreadsDoNotHoldThisRunsPipes) {
  // Thread B's child reads its input only after a delay, so B's end of that pipe stays open
  // while thread A starts a child that lives until B is done.  Had A's child inherited B's
  // descriptor, B's child would never see end-of-input and B would hit its bound.
  TempDir dir;
  const fs::path release = dir.path() / "release";
  const std::string input = pattern(1024 * 1024, 3);

  auto b = std::async(std::launch::async, [&] {
    return run_process(child({"echo", "300"}), input, milliseconds{20'000});
  });
  std::this_thread::sleep_for(milliseconds{100});
  auto a = std::async(std::launch::async, [&] {
    return run_process(child({"wait-file", release.string()}), "", kGenerous);
  });

  RunOutcome rb = b.get();
  std::ofstream(release) << "go";
  RunOutcome ra = a.get();
  ASSERT_TRUE(rb.ok()) << stage_name(rb.error().stage) << ": " << rb.error().description;
  EXPECT_TRUE(rb.output().out.bytes == input);
  EXPECT_EQ(rb.output().err.bytes, "eof");
  ASSERT_TRUE(ra.ok()) << stage_name(ra.error().stage);
  EXPECT_EQ(ra.output().exit_code, 0);
}

TEST_F(ProcessTest, ChildrenStartedAtTheSameMomentInheritOnlyTheirOwnPipes) {
  // Children that live to the end of the test are started while other threads start short runs.
  // One that inherited a short run's pipe end would keep that run from seeing the end of its
  // output until the end of the test, so the run would reach its bound.
  TempDir dir;
  const fs::path release = dir.path() / "release";
  constexpr int kHolders = 8, kRunners = 6, kRuns = 10;
  std::vector<std::future<void>> runners;
  for (int t = 0; t < kRunners; ++t) {
    runners.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string input = "run " + std::to_string(t) + "." + std::to_string(i);
        RunOutcome r = run_process(child({"echo"}), input, milliseconds{20'000});
        ASSERT_TRUE(r.ok()) << "run " << t << "." << i << ": " << stage_name(r.error().stage);
        EXPECT_EQ(r.output().out.bytes, input);
      }
    }));
  }
  std::vector<std::future<RunOutcome>> holders;
  for (int h = 0; h < kHolders; ++h) {
    holders.push_back(std::async(std::launch::async, [&] {
      return run_process(child({"wait-file", release.string()}), "", kGenerous);
    }));
    std::this_thread::sleep_for(milliseconds{20});
  }
  for (auto& r : runners) r.get();
  std::ofstream(release) << "go";
  for (auto& h : holders) EXPECT_TRUE(h.get().ok());
}

TEST_F(ProcessTest, ManyRunsAtOnceStayApart) {
  constexpr int kThreads = 7;
  constexpr int kRuns = 15;
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("thread " + std::to_string(t) + " run " + std::to_string(i));
        const std::string input = pattern(static_cast<std::size_t>(t * 40'000 + i * 997), t + 7);
        ProcessOutput echo = run_ok(child({"echo"}), input);
        EXPECT_TRUE(echo.out.bytes == input);
        const std::string mine = "thread-" + std::to_string(t) + "-" + std::to_string(i);
        ProcessOutput env =
            run_ok(child({"env", "HC_PROCESS_TEST_RUN"}, {{"HC_PROCESS_TEST_RUN", mine}}));
        EXPECT_EQ(env.out.bytes, mine + "\n");
        EXPECT_EQ(run_ok(child({"exit", std::to_string(t + i)})).exit_code, t + i);
      }
    }));
  }
  for (auto& f : threads) f.get();
}

}  // namespace
}  // namespace harness
