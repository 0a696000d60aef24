// Tests of run_process against test_child: exit codes, exact bytes both ways, the
// environment overlay, large and endless outputs kept to a bound, spawn, write and wait failures,
// the child's signal state and descriptors, bounded waits that take grandchildren down too, what a
// child leaves running, and runs on many threads at once.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include "harness/fs.hpp"
#include "harness/test/test_processes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shared_mutex>

#include "harness/detail/live.hpp"
#include "harness/detail/unclaimed.hpp"
#include "harness/posix/descriptors.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_SUBREAPER
#include <sys/syscall.h>
#endif
#endif

#include "build_paths.hpp"
#include "harness/system.hpp"

namespace harness {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_processes::ends_soon;
using test_processes::Pid;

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
  return Command{fs::path(kTestChild), std::move(args), std::move(env)};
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

// Runs and insists on a completed run that left nothing running, showing the error otherwise.
ProcessOutput run_ok(const Command& cmd, std::string_view input = {},
                     milliseconds timeout = kGenerous) {
  RunOutcome r = run_process(cmd, input, timeout);
  EXPECT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
  if (!r.ok()) return ProcessOutput{};
  EXPECT_TRUE(r.output().leftovers.empty()) << "pid " << r.output().leftovers.front().pid;
  return std::move(r.output());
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

// For the tests of what a run stopped by its bound keeps: the bound must fall after the child has
// got somewhere (started, written, started a grandchild), and how long that takes is the
// machine's business, not the test's.  A run stopped before `reached` holds proves nothing either
// way and is made again with twice the bound, until one gets there or the bounds add up to
// kGenerous; the last run is returned whatever it holds, for the test's verdict.
std::optional<RunOutcome> run_stopped_after(const Command& cmd, milliseconds bound,
                                            const std::function<bool(const RunOutcome&)>& reached) {
  milliseconds spent{0};
  for (;;) {
    std::optional<RunOutcome> r = run_watched(cmd, bound + kStartAllowance);
    spent += bound + kStartAllowance;
    if (!r || r->ok() || reached(*r) || spent >= kGenerous) return r;
    bound *= 2;
  }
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
    // Where posix_spawn cannot close them in the child, every run marks what this process
    // inherited close-on-exec: that change of flags is the harness's, not a test's leak.
    if (!spawn_closes_descriptors()) mark_descriptors_close_on_exec();
    fds_before_ = open_fds();
  }
  void TearDown() override {
    // Only descriptors that appeared during the test, or now refer to something else, count:
    // whatever this process inherited is none of the test's business, and it may be anything
    // (a CI runner's pipes, a jobserver).  A short settling wait lets anything still closing
    // outside run_process's control finish first; a real leak stays and fails all the same.
    std::string opened = opened_since(fds_before_);
    for (int i = 0; i < 200 && !opened.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds{10});
      opened = opened_since(fds_before_);
    }
    EXPECT_EQ(opened, "") << "a run left a descriptor open";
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
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags == -1) continue;
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      char target[512];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      fds[fd] = (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") +
                ((flags & FD_CLOEXEC) ? " (close-on-exec)" : "");
    }
    return fds;
  }
  // The descriptors open now that were not open as they are in `before`, one a line.
  static std::string opened_since(const std::map<int, std::string>& before) {
    std::string out;
    for (const auto& [fd, target] : open_fds()) {
      const auto was = before.find(fd);
      if (was == before.end() || was->second != target) {
        out += std::to_string(fd) + " -> " + target + "\n";
      }
    }
    return out;
  }
  std::map<int, std::string> fds_before_;
#endif
};

TEST_F(ProcessTest, ExitCodeIsTheChildsOwnOrMinusOneForASignal) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int signal;  // the signal that ended it, named in the transcript
  };
  const Case cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "3"}, 3, 0},
      {{"exit", "255"}, 255, 0},
#ifndef _WIN32
      {{"kill-self"}, -1, SIGKILL},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ProcessOutput out = run_ok(child(c.args));
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.signal, c.signal);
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
  // Read back as CommandLineToArgvW splits the command line and, but for the last one (the C
  // runtime's argv is in the ANSI code page on Windows), as the C runtime splits it for main.
  for (const std::string mode : {"args", "crt-args"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> argv{mode};
    argv.insert(argv.end(), args.begin(), mode == "args" ? args.end() : args.end() - 1);
    std::string expected;
    for (auto a = argv.begin() + 1; a != argv.end(); ++a) {
      expected += std::to_string(a->size()) + ":" + *a + "\n";
    }
    EXPECT_EQ(run_ok(child(argv)).out.bytes, expected);
  }
}

TEST_F(ProcessTest, ProgramAtAPathWithSpacesAndNonAsciiLetters) {
  TempDir dir;
  const fs::path program = dir.path() / u8"dir \u00e9\u00fc" /
                           (u8"child \u20ac" + fs::path(kTestChild).extension().u8string());
  fs::create_directories(program.parent_path());
  fs::copy_file(kTestChild, program);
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

TEST_F(ProcessTest, LargeOutputOnBothStreamsIsDrainedAndItsStartKept) {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  static_assert(kSize > kKeptStreamBytes);
  ProcessOutput out = run_ok(child({"flood", std::to_string(kSize)}));
  for (bool err : {false, true}) {
    SCOPED_TRACE(err ? "stderr" : "stdout");
    const StreamCapture& got = err ? out.err : out.out;
    EXPECT_EQ(got.total, kSize);
    ASSERT_EQ(got.bytes.size(), kKeptStreamBytes);
    EXPECT_EQ(got.dropped(), kSize - kKeptStreamBytes);
    EXPECT_FALSE(got.blank);
    std::size_t i = 0;
    while (i < got.bytes.size() && got.bytes[i] == flood_byte(err, i)) ++i;
    EXPECT_EQ(i, got.bytes.size()) << "differs at byte " << i;
  }
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(ProcessTest, BlanknessAndTotalsCoverTheWholeStreamNotJustWhatWasKept) {
  const std::size_t past_bound = kKeptStreamBytes + 1024 * 1024;
  struct Case {
    const char* stream;
    const char* unit;  // hex, written `count` times
    std::size_t count;
    const char* tail;  // hex, written once at the end
    std::size_t total;
    bool blank;
    const char* what;
  };
  const Case cases[] = {
      {"out", "20", 0, "", 0, true, "nothing"},
      {"out", "0a", 3, "", 3, true, "line feeds"},
      {"out", "20", 2, "78", 3, false, "a letter after spaces"},
      {"out", "20", past_bound, "", past_bound, true, "spaces past the bound"},
      {"err", "0d0a", past_bound / 2, "21", past_bound + 1, false,
       "a mark after the bound, on stderr"},
      // Three-byte U+3000: the bound cuts the kept bytes inside a sequence, the stream is whole.
      {"out", "e38080", past_bound / 3, "", past_bound / 3 * 3, true, "U+3000 across the bound"},
      {"out", "20", past_bound, "e380", past_bound + 2, false, "a cut-off sequence at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOutput out = run_ok(child({"fill", c.stream, c.unit, std::to_string(c.count), c.tail}));
    const bool err = std::string(c.stream) == "err";
    const StreamCapture& got = err ? out.err : out.out;
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.bytes.size(), std::min(c.total, kKeptStreamBytes));
    EXPECT_EQ(got.blank, c.blank);
    const StreamCapture& other = err ? out.out : out.err;
    EXPECT_EQ(other.total, 0u);
    EXPECT_TRUE(other.blank);
  }
}

TEST_F(ProcessTest, EndlessOutputIsKeptToTheBoundUntilTheRunIsStopped) {
  // Stopped once the child has written past the bound (a sanitizer build on two busy cores
  // writes a few MiB a second).
  std::optional<RunOutcome> r =
      run_stopped_after(child({"flood-forever"}), milliseconds{1000}, [](const RunOutcome& o) {
        return o.error().partial.out.total > std::uint64_t{kKeptStreamBytes};
      });
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
  const StreamCapture& got = r->error().partial.out;
  EXPECT_EQ(got.bytes.size(), kKeptStreamBytes);
  EXPECT_GT(got.total, std::uint64_t{kKeptStreamBytes});
  EXPECT_EQ(got.bytes.find_first_not_of('y'), std::string::npos);
}

// A caller may keep more or less of each stream than the default; the count and blankness still
// cover the whole stream.
TEST_F(ProcessTest, TheCallerChoosesHowMuchOfEachStreamIsKept) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  for (const std::size_t kept :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kSize, std::size_t{64} * 1024 * 1024}) {
    SCOPED_TRACE("kept " + std::to_string(kept));
    RunOutcome r = run_process(child({"flood", std::to_string(kSize)}), "",
                               RunBounds{.timeout = kGenerous, .kept_bytes = kept});
    ASSERT_TRUE(r.ok()) << r.error().description;
    for (const StreamCapture* got : {&r.output().out, &r.output().err}) {
      EXPECT_EQ(got->total, kSize);
      EXPECT_EQ(got->bytes.size(), std::min(kept, kSize));
      EXPECT_FALSE(got->blank);
    }
    std::size_t i = 0;
    while (i < r.output().out.bytes.size() && r.output().out.bytes[i] == flood_byte(false, i)) ++i;
    EXPECT_EQ(i, r.output().out.bytes.size()) << "differs at byte " << i;
    EXPECT_FALSE(r.output().killed);
  }
}

// A kill at a delay, as a host kills a hook at its timeout: the child is ended at that moment
// whatever it is doing (still writing, blocked on its input, past closing its outputs), the run
// itself succeeds with what the child wrote until then, and a child that ended first is not
// killed.  The delays that must catch the child at work grow until they do (liveness only: a
// busy machine may be slow to start it).
TEST_F(ProcessTest, AKillAtADelayEndsTheChildAndKeepsWhatItWrote) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wrote;  // what stderr holds once the child is at work
    const char* what;
  };
  const Case cases[] = {
      {{"sleep-forever", "at work\n"}, "", "at work\n", "a child that never ends"},
      {{"sleep-forever", "unread\n"},
       std::string(4 * 1024 * 1024, 'i'),
       "unread\n",
       "a child that leaves its input unread"},
      {{"close-outputs-and-sleep"}, "", "", "a child that closed its outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RunOutcome> r;
    for (milliseconds delay{50}; delay <= kGenerous; delay *= 2) {
      r.emplace(
          run_process(child(c.args), c.input,
                      RunBounds{.timeout = kGenerous, .kill_after = delay + kStartAllowance}));
      if (!r->ok() || r->output().err.bytes == c.wrote) break;
    }
    ASSERT_TRUE(r->ok()) << stage_name(r->error().stage) << ": " << r->error().description;
    EXPECT_TRUE(r->output().killed);
    EXPECT_EQ(r->output().err.bytes, c.wrote);
    EXPECT_EQ(r->output().exit_code, -1);
#ifndef _WIN32
    EXPECT_EQ(r->output().signal, SIGKILL);
#endif
  }
  // At once: killed before it could write.
  const RunOutcome at_once = run_process(child({"sleep-forever", "too late\n"}), "",
                                         RunBounds{.kill_after = std::chrono::nanoseconds{0}});
  ASSERT_TRUE(at_once.ok()) << at_once.error().description;
  EXPECT_TRUE(at_once.output().killed);
  // A child that ends before its delay is no kill; a bound that comes first still stops the run.
  const RunOutcome ended = run_process(
      child({"exit", "3"}), "", RunBounds{.timeout = kGenerous, .kill_after = kGenerous / 2});
  ASSERT_TRUE(ended.ok()) << ended.error().description;
  EXPECT_FALSE(ended.output().killed);
  EXPECT_EQ(ended.output().exit_code, 3);
  const RunOutcome bounded =
      run_process(child({"sleep-forever"}), "",
                  RunBounds{.timeout = milliseconds{100}, .kill_after = kGenerous});
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(stage_name(bounded.error().stage), "TimedOut");
  EXPECT_FALSE(bounded.error().partial.killed);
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
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* what;
  };
  const Case cases[] = {
      {{"sleep-forever"}, "outputs open"},
      {{"close-outputs-and-sleep"}, "outputs closed, still running"},
#ifndef _WIN32
      // Stopped at work, the child left nothing behind; its helper is ended all the same, where
      // the harness reaches beyond the child's process group.
      {{"hang-with-detached", dir.path().string()}, "with a helper in a session of its own"},
#endif
  };
  for (const auto& c : cases) {
    if (!test_processes::kLeftoversNamed && c.args[0] == "hang-with-detached") continue;
    SCOPED_TRACE(c.what);
    std::optional<RunOutcome> r = run_watched(child(c.args), milliseconds{500});
    ASSERT_TRUE(r) << "the run did not keep to its bound";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
    EXPECT_EQ(r->error().description, "");
    EXPECT_TRUE(r->error().partial.leftovers.empty());
  }
  // The child and its helper recorded themselves; neither may be left.
  const std::vector<std::string> recorded = list_directory(dir.path()).value();
  for (const std::string& name : recorded) {
    const Pid pid = static_cast<Pid>(std::stol(name));
    EXPECT_TRUE(ends_soon(pid, test_processes::read_record(dir.path() / name).started))
        << "process " << name;
  }
  if (!test_processes::kLeftoversNamed) {
    GTEST_SKIP() << "the case with a helper in a session of its own left out: "
                 << test_processes::kLeftoversUnnamed;
  }
}

TEST_F(ProcessTest, StoppedRunKeepsWhatTheChildWroteSoFar) {
  // Stopped once the child has started and written.
  std::optional<RunOutcome> r =
      run_stopped_after(child({"sleep-forever", "stuck waiting for a lock\n"}), milliseconds{300},
                        [](const RunOutcome& o) { return !o.error().partial.err.bytes.empty(); });
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
  EXPECT_EQ(r->error().partial.err.bytes, "stuck waiting for a lock\n");
  EXPECT_FALSE(r->error().partial.err.blank);
  EXPECT_EQ(r->error().partial.out.bytes, "");
}

#ifndef _WIN32
TEST_F(ProcessTest, FailedWaitKeepsWhatTheChildWrote) {
  // Some other part of the process reaps whatever child ends (waitpid(-1), which the harness
  // itself never does), while the run still reads from a grandchild that holds the output: the
  // run's own wait then fails, and still hands back what the child wrote.
  std::atomic<bool> done{false};
  std::thread thief([&] {
    int status = 0;
    while (!done.load()) {
      if (::waitpid(-1, &status, 0) < 0) std::this_thread::sleep_for(milliseconds{1});
    }
  });
  RunOutcome r = run_process(child({"linger", "1000", "7061727469616c0a"}), "", kGenerous);
  done = true;
  thief.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stage_name(r.error().stage), "Wait");
  EXPECT_EQ(r.error().description,
            std::generic_category().message(ECHILD));  // as the C library says
  EXPECT_EQ(r.error().partial.out.bytes, "partial\n");
  EXPECT_EQ(r.error().partial.out.total, 8u);
}
#endif

// The process a child recorded in `pidfile`; pid 0 until it has.
test_processes::Recorded read_pid(const fs::path& pidfile) {
  return test_processes::read_record(pidfile);
}

TEST_F(ProcessTest, BoundedRunKillsAGrandchildHoldingTheOutput) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "grandchild.pid";
  // Stopped once the child has started its grandchild and recorded it.
  std::optional<RunOutcome> r =
      run_stopped_after(child({"grandchild", pidfile.string()}), milliseconds{2000},
                        [&](const RunOutcome&) { return read_pid(pidfile).pid > Pid{0}; });
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");

  const auto [grandchild, started] = read_pid(pidfile);
  ASSERT_GT(grandchild, Pid{0}) << "the child did not record its grandchild";
  EXPECT_TRUE(ends_soon(grandchild, started)) << "grandchild " << grandchild << " outlived the run";
  if (!test_processes::kLeftoversNamed) GTEST_SKIP() << test_processes::kLeftoversUnnamed;
  // Holding the output kept the run going until the bound; it is named as left behind.
  const auto& leftovers = r->error().partial.leftovers;
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].pid, static_cast<std::int64_t>(grandchild));
}

// A child that exits at once, leaving a grandchild that holds both its outputs: the run waits for
// the outputs to the bound, as a host waits for a hook's, and then says how the child ended and
// what held its outputs.
TEST_F(ProcessTest, OutputsHeldPastTheBoundReportTheExitCodeAndTheirHolder) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "grandchild.pid";
  std::optional<RunOutcome> r =
      run_watched(child({"grandchild", pidfile.string()}), milliseconds{1000} + kStartAllowance);
  ASSERT_TRUE(r) << "the run did not keep to its bound";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(stage_name(r->error().stage), "TimedOut");
  const auto [grandchild, started] = read_pid(pidfile);
  ASSERT_GT(grandchild, Pid{0}) << "the child did not record its grandchild";
  EXPECT_TRUE(ends_soon(grandchild, started));
  const ProcessOutput& partial = r->error().partial;
  EXPECT_EQ(partial.exit_code, 0);
  EXPECT_TRUE(partial.out.held);
  EXPECT_TRUE(partial.err.held);
  if (!test_processes::kLeftoversNamed) return;  // held all the same, by a process unnamed
  ASSERT_EQ(partial.leftovers.size(), 1u);
  EXPECT_EQ(partial.leftovers[0].pid, static_cast<std::int64_t>(grandchild));
#if !defined(_WIN32) && HOOK_CHAIN_HAVE_SUBREAPER
  // Which process holds which stream, /proc shows.
  EXPECT_TRUE(partial.leftovers[0].held_stdout);
  EXPECT_TRUE(partial.leftovers[0].held_stderr);
#endif
}

#ifndef _WIN32
// A host runs its hooks with no controlling terminal; so does the suite, each tool in a session of
// its own, so that none can write to the user's terminal or stop on reading from it.
TEST_F(ProcessTest, ChildLeadsASessionOfItsOwnWithoutATerminal) {
  EXPECT_EQ(run_ok(child({"session"})).out.bytes, "session=own terminal=none\n");
}
#endif

// Each case's child starts a helper that never ends and exits 0 at once.  Several runs go at
// the same time, each marked by a variable of its own, and each must name exactly its own
// helper. Where leftovers go unnamed (test_processes::kLeftoversNamed), those in the child's
// group are still killed, and the one in a session of its own is beyond reach.
TEST_F(ProcessTest, WhatTheChildLeavesRunningIsNamedKilledAndReaped) {
  struct Case {
    const char* mode;
    const char* what;
    bool in_group = true;
  };
  std::vector<Case> cases = {
      {"leave-child", "in the child's process group"},
#ifndef _WIN32
      {"leave-detached", "in a session of its own", false},
      // Looked up by number, each of its threads looks like a process of its own.
      {"leave-threaded", "running threads of its own"},
#endif
  };
  if (!test_processes::kLeftoversNamed)
    std::erase_if(cases, [](const Case& c) { return !c.in_group; });
  constexpr int kCopies = 3;
  TempDir dir;
  struct Started {
    std::string what;
    fs::path pidfile;
    std::future<RunOutcome> outcome;
  };
  std::vector<Started> runs;
  for (const auto& c : cases) {
    for (int i = 0; i < kCopies; ++i) {
      const std::string tag = std::string(c.mode) + "-" + std::to_string(i);
      const fs::path pidfile = dir.path() / (tag + ".pid");
      Command cmd = child({c.mode, pidfile.string()}, {{"HC_PROCESS_TEST_RUN", tag}});
      runs.push_back(
          {std::string(c.what) + " #" + std::to_string(i), pidfile,
           std::async(std::launch::async, [cmd] { return run_process(cmd, "", kGenerous); })});
    }
  }
  // Every helper is seen to be gone first, so that no failed check below leaves one running.
  std::vector<RunOutcome> outcomes;
  std::vector<Pid> helpers;
  for (auto& run : runs) {
    SCOPED_TRACE(run.what);
    outcomes.push_back(run.outcome.get());
    const auto [helper, started] = read_pid(run.pidfile);
    helpers.push_back(helper);
    if (helper > 0) {
      EXPECT_TRUE(ends_soon(helper, started)) << "helper " << helper << " outlived the run";
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].what);
    const RunOutcome& r = outcomes[i];
    ASSERT_GT(helpers[i], Pid{0}) << "the child did not record its helper";
    ASSERT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
    EXPECT_EQ(r.output().exit_code, 0);
    const auto& leftovers = r.output().leftovers;
    if (!test_processes::kLeftoversNamed) {
      EXPECT_TRUE(leftovers.empty());
      continue;
    }
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].pid, static_cast<std::int64_t>(helpers[i]));
    EXPECT_EQ(leftovers[0].name.rfind("test_child", 0), 0u) << leftovers[0].name;
  }
  // The fixture checks that every helper was reaped, not only killed.
  if (!test_processes::kLeftoversNamed) GTEST_SKIP() << test_processes::kLeftoversUnnamed;
}

TEST_F(ProcessTest, RunsOnOtherThreadsDoNotHoldThisRunsPipes) {
  // Thread B's child reads its input only after a delay, so B's end of that pipe stays open
  // while thread A starts a child that lives until B is done.  Had A's child inherited B's
  // descriptor, B's child would never see end-of-input and B would hit its bound.
  TempDir dir;
  const fs::path release = dir.path() / "release";
  const std::string input = pattern(1024 * 1024, 3);

  auto b = std::async(std::launch::async, [&] {
    return run_process(child({"echo", "300"}), input, kGenerous);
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
        RunOutcome r = run_process(child({"echo"}), input, kGenerous);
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

#ifndef _WIN32
// Descriptors the caller holds without close-on-exec, as one inherited from the caller's parent
// or opened by a careless library would be, and files that other threads open and close through
// the harness while the runs start: the child must see none of them.
TEST_F(ProcessTest, ChildGetsItsThreeStandardStreamsAndNothingElse) {
  TempDir dir;
  const int inherited = ::open((dir.path() / "inherited").c_str(), O_CREAT | O_WRONLY, 0600);
  int loose_pipe[2];
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(::pipe(loose_pipe), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&, t] {
      const fs::path file = dir.path() / ("fixture-" + std::to_string(t));
      while (!stop.load()) {
        (void)write_file(file, "settings");
        (void)read_file(file);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run_ok(Command{kFdProbe, {}, {}}).out.bytes, "0 1 2\n");
  }
  stop = true;
  for (auto& t : busy) t.join();
  ::close(inherited);
  ::close(loose_pipe[0]);
  ::close(loose_pipe[1]);
}
#endif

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

// Runs that set the same environment (kiv's own stress test points every run at one home) look
// alike to the search for what a tool left behind: a tool still starting, or one being stopped
// at its bound, must never be taken for another run's leftover and reaped from under its run.
TEST_F(ProcessTest, RunsWithTheSameEnvironmentNeverTakeEachOthersChild) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 40;
  const Command quick = child({"exit", "3"}, {{"HC_PROCESS_TEST_RUN", "shared"}});
  const Command stuck = child({"sleep-forever"}, {{"HC_PROCESS_TEST_RUN", "shared"}});
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("thread " + std::to_string(t) + " run " + std::to_string(i));
        if (t % 4 == 3 && i % 8 == 0) {
          const RunOutcome r = run_process(stuck, "", milliseconds{5});
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(stage_name(r.error().stage), "TimedOut") << r.error().description;
          EXPECT_TRUE(r.error().partial.leftovers.empty());
        } else {
          EXPECT_EQ(run_ok(quick).exit_code, 3);
        }
      }
    }));
  }
  for (auto& f : threads) f.get();
}

#if HOOK_CHAIN_HAVE_SUBREAPER
// Whether this system shows processes in /proc, as the search for what a run left needs.
bool has_proc() {
  return fs::exists("/proc/self/stat");
}

// A helper in a session of its own, adopted by the suite when its tool ends, is known by its run's
// environment alone, and that is read from /proc while the helper may be inside execve, where it
// shows none for a while (`sh -c 'exec sleep ...'`, right as its tool ends).  This one spends most
// of its life inside execve; every run must still name its own helper, and leave nothing for the
// end of the suite.
TEST_F(ProcessTest, AHelperCaughtInsideExecIsStillItsRunsLeftover) {
  if (!has_proc()) GTEST_SKIP() << "needs /proc, where the search for leftovers reads";
  TempDir dir;
  constexpr int kRuns = 12;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const fs::path pidfile = dir.path() / (std::to_string(i) + ".pid");
    const RunOutcome r =
        run_process(child({"leave-execing", pidfile.string(), "100000"},
                          {{"HC_PROCESS_TEST_RUN", "execing-" + std::to_string(i)}}),
                    "", kGenerous);
    const Pid helper = read_pid(pidfile).pid;
    ASSERT_GT(helper, Pid{0}) << "the child did not record its helper";
    const bool claimed = r.ok() && r.output().leftovers.size() == 1 &&
                         r.output().leftovers[0].pid == static_cast<std::int64_t>(helper);
    const std::vector<LeftoverProcess> unclaimed = end_unclaimed();
    ASSERT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
    EXPECT_TRUE(claimed) << "helper " << helper << " was not named by its run";
    EXPECT_EQ(unclaimed.size(), claimed ? 0u : 1u);
  }
}

// Helpers that will not end by being killed one at a time, with no environment their run could
// know them by, so that only the end of the suite finds them: one that forks and lets its parent
// exit, again and again, living under a new pid every moment, and a pair that replace each other
// (a parent that forks a new child when its child dies, a child that forks one of its own when its
// parent dies).  Whatever is found must be stopped before anything is killed.  The helpers give up
// on their own after a while, whatever happens.
TEST_F(ProcessTest, HelpersThatWillNotDieOneAtATimeAreEndedWithTheSuite) {
  if (!has_proc()) GTEST_SKIP() << "needs /proc and the child subreaper, which adopts the helpers";
  TempDir dir;
  for (const char* mode : {"leave-forking", "leave-hydra"}) {
    SCOPED_TRACE(mode);
    const fs::path pidfile = dir.path() / (std::string(mode) + ".pid");
    std::vector<std::string> args{mode, pidfile.string(), "20"};
    if (std::string(mode) == "leave-forking") args.emplace_back("shed");
    EXPECT_EQ(run_ok(child(args)).exit_code, 0);
    std::this_thread::sleep_for(milliseconds{50});  // at work by now
    EXPECT_FALSE(end_unclaimed().empty());
    // What is left would be this process's child, adopted as an orphan: there must be none.
    std::this_thread::sleep_for(milliseconds{50});
    int status = 0;
    const pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(left, -1) << "a helper outlived the suite's end";
    if (left >= 0) (void)end_unclaimed();  // and let it not outlive this test
  }
}

// Whether the thread `tid` of this process is blocked in the system call `number` (Linux).
bool blocked_in(pid_t tid, long number) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == number;
}

// A run's sweep that meets a child of the suite carrying its environment, whose start another
// thread has under way, waits for that start and asks again.  Meanwhile that child may have run to
// its end, unregistered by its own run, which alone may reap it: the sweep must not take it for an
// orphan on what it read before the wait, nor reap it.  Here the other child is started by hand and
// never registered, and this thread holds the start lock as a start under way does.
TEST_F(ProcessTest, AToolThatEndsWhileASweepWaitsForItsStartIsLeftToItsRun) {
  TempDir dir;
  const std::pair<std::string, std::string> tag{"HC_PROCESS_TEST_RUN", "sweep-waits"};
  std::optional<std::shared_lock<std::shared_mutex>> start_under_way(live::starting());

  std::atomic<pid_t> runner{0};
  auto run = std::async(std::launch::async, [&] {
    runner = static_cast<pid_t>(::syscall(SYS_gettid));
    return run_process(child({"hang-recording", dir.path().string()}, {tag}), "", kGenerous);
  });
  const auto give_up = std::chrono::steady_clock::now() + kGenerous;
  auto recorded = [&] { return list_directory(dir.path()).value(); };
  while (recorded().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds{5});
  }
  ASSERT_EQ(recorded().size(), 1u) << "the run's child did not start";
  const auto leader = static_cast<pid_t>(std::stol(recorded().front()));

  // Started after the run's child, so that its sweep looks at it.
  std::string program = kTestChild, mode = "sleep-forever";
  std::string entry = tag.first + "=" + tag.second;
  char* argv[] = {program.data(), mode.data(), nullptr};
  char* envp[] = {entry.data(), nullptr};
  pid_t other = -1;
  ASSERT_EQ(::posix_spawn(&other, argv[0], nullptr, nullptr, argv, envp), 0);

  ::kill(leader, SIGKILL);  // the run ends, and its sweep finds `other`
  while (!blocked_in(runner, SYS_futex) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds{1});
  }
  EXPECT_TRUE(blocked_in(runner, SYS_futex)) << "the sweep did not wait for the start";
  ::kill(other, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  start_under_way.reset();

  const RunOutcome r = run.get();
  ASSERT_TRUE(r.ok()) << stage_name(r.error().stage) << ": " << r.error().description;
  EXPECT_TRUE(r.output().leftovers.empty()) << "pid " << r.output().leftovers.front().pid;
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, 0), other) << "the sweep reaped a child not its run's";
}
#elif !defined(_WIN32)
TEST_F(ProcessTest, AToolThatEndsWhileASweepWaitsForItsStartIsLeftToItsRun) {
  GTEST_SKIP() << "needs Linux's /proc and child subreaper: this build sweeps no orphans";
}
TEST_F(ProcessTest, AHelperCaughtInsideExecIsStillItsRunsLeftover) {
  GTEST_SKIP() << "needs Linux's /proc and child subreaper: this build sweeps no orphans";
}
TEST_F(ProcessTest, HelpersThatWillNotDieOneAtATimeAreEndedWithTheSuite) {
  GTEST_SKIP() << "needs Linux's /proc and child subreaper: this build sweeps no orphans";
}
#endif

}  // namespace
}  // namespace harness
