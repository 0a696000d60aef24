// An interrupted suite: hanging_suite, whose tests hang in their tools (one with a helper in a
// session of its own, one with a helper no run can claim), gets SIGINT, SIGTERM, SIGHUP or SIGQUIT
// while they run.  No tool, helper or sandbox may be left, one line must name the tests that were
// running, and the suite must die by that very signal (without a core for SIGQUIT).  With
// --keep-sandboxes, the sandbox of the test that failed before the interrupt stays and is named,
// since its failure section is never printed.  How long it took is recorded as the test's property
// seconds_to_end; it is a figure to read, not a verdict.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_PRCTL
#include <sys/prctl.h>
#endif

extern char** environ;

namespace harness {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Only to catch a hang.
constexpr auto kGenerous = std::chrono::seconds{30};

std::size_t count_entries(const fs::path& dir) {
  const auto names = list_directory(dir);
  return names.ok() ? names.value().size() : 0;
}

// Starts the suite with every interrupt at its default action, whatever this process inherited
// (a background job starts with SIGINT ignored, and the suite leaves an ignored signal alone).
pid_t start_suite(const fs::path& tmp, const fs::path& pids, const fs::path& out,
                  const fs::path& err, bool keep) {
  std::vector<std::string> env{"TMPDIR=" + tmp.native(), "HC_INTERRUPT_PIDS=" + pids.native()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("HC_INTERRUPT_PIDS=", 0) != 0) {
      env.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kHangingSuite;
  std::string threads_option = "--test-threads", threads = "4", keep_option = "--keep-sandboxes";
  char* argv[] = {program.data(), threads_option.data(), threads.data(),
                  keep ? keep_option.data() : nullptr, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` to end; kills it if it does not within the generous bound.
bool wait_for_end(pid_t pid, int& status) {
  const auto give_up = Clock::now() + kGenerous;
  while (Clock::now() < give_up) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(milliseconds{5});
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// The whole file; empty where it cannot be read.
std::string read_text(const fs::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

struct Interrupt {
  int sig;
  bool keep;  // --keep-sandboxes
};

// The case's name in test listings and failure messages, instead of its bytes.
std::string name_of(const Interrupt& c) {
  return std::string(signal_name(c.sig)) + (c.keep ? "_keeping_sandboxes" : "");
}

void PrintTo(const Interrupt& c, std::ostream* out) {
  *out << name_of(c);
}

class InterruptTest : public ::testing::TestWithParam<Interrupt> {};

TEST_P(InterruptTest, KillsEveryToolRemovesEverySandboxAndDiesByTheSignal) {
  const auto [sig, keep] = GetParam();
  const TempDir work = std::move(TempDir::create()).value();
  const fs::path tmp = work.path() / "tmp", pids = work.path() / "pids",
                 out = work.path() / "stdout", err = work.path() / "stderr";
  ASSERT_TRUE(create_dirs(tmp).ok());
  ASSERT_TRUE(create_dirs(pids).ok());

  const pid_t suite = start_suite(tmp, pids, out, err, keep);
  ASSERT_GT(suite, 0);
  // Three tools and the two helpers record themselves, the three hanging tests hold a sandbox,
  // and the failing test is over.
  const std::string failed = "test fails_in_a_sandbox ... FAILED";
  const auto give_up = Clock::now() + kGenerous;
  while ((count_entries(pids) < 5 || count_entries(tmp) < 3 ||
          read_text(out).find(failed) == std::string::npos) &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds{5});
  }
  ASSERT_EQ(count_entries(pids), 5u) << "the tools did not all start";
  ASSERT_NE(read_text(out).find(failed), std::string::npos) << read_text(out);
  std::vector<std::string> before = list_directory(tmp).value();

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(suite, sig), 0);
  int status = 0;
  ASSERT_TRUE(wait_for_end(suite, status)) << "the suite did not end";
  const std::chrono::duration<double> took = Clock::now() - sent;
  RecordProperty("seconds_to_end", std::to_string(took.count()));

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
  EXPECT_FALSE(WCOREDUMP(status)) << "the suite left a core";
  const std::vector<std::string> left = list_directory(tmp).value();
  std::string kept_line;
  if (keep) {
    // The hanging tests' three sandboxes, each with its copy for a rerun, and the failed test's
    // were there (it ran no tool: no copy); only the last stays.
    const auto copies = std::count_if(before.begin(), before.end(),
                                      [](const std::string& n) { return n.ends_with("-before"); });
    ASSERT_EQ(before.size(), 7u);
    ASSERT_EQ(copies, 3);
    ASSERT_EQ(left.size(), 1u) << "the failed test's sandbox alone must stay";
    EXPECT_NE(std::find(before.begin(), before.end(), left[0]), before.end());
    kept_line = "fails_in_a_sandbox: sandbox kept: " + path_to_utf8(tmp / left[0]) + "\n";
  } else {
    EXPECT_TRUE(left.empty()) << "a sandbox was left";
  }

  const std::vector<std::string> recorded = list_directory(pids).value();
  for (const std::string& name : recorded) {
    const auto pid = static_cast<test_processes::Pid>(std::stol(name));
    const std::uint64_t started = test_processes::read_record(pids / name).started;
    // Only the harness that reaches beyond the tool's process group ends the helpers in sessions
    // of their own; elsewhere the test does, and checks the tools alone.
    if (!test_processes::kLeftoversNamed && name.ends_with(".helper")) {
      if (!test_processes::has_ended(pid, started)) test_processes::kill_leftover(pid);
      continue;
    }
    EXPECT_TRUE(test_processes::ends_soon(pid, started))
        << "process " << pid << " outlived the suite";
    int ignored = 0;
    ::waitpid(pid, &ignored, WNOHANG);  // this process may have inherited it, as a subreaper
  }

  EXPECT_EQ(read_text(err), kept_line + "interrupted by " + std::string(signal_name(sig)) +
                                " while running 3 tests: hangs_in_its_tool, "
                                "hangs_with_a_detached_helper, hangs_with_an_unclaimable_helper\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(Interrupt{SIGINT, false}, Interrupt{SIGTERM, false},
                                           Interrupt{SIGHUP, false}, Interrupt{SIGQUIT, false},
                                           Interrupt{SIGINT, true}),
                         [](const auto& info) { return name_of(info.param); });

// Changing users makes a process undumpable, which a leak checker's tracing would trip over;
// where there is no prctl there is no such checker to mind.
bool dumpable() {
#if HOOK_CHAIN_HAVE_PRCTL
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
#else
  return true;
#endif
}

// The decimal digits of `value`, for a message written between fork and exec.
void write_number(int fd, int value) {
  char digits[16];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 15);
  (void)!::write(fd, digits + sizeof digits - n, static_cast<std::size_t>(n));
}

// Under a process limit the interrupt watcher's thread may be refused like any other: the suite
// must still run its tests and end with its summary.  Root is not bound by the limit, so the
// suite runs as a user of its own, allowed no process but itself.  Not nobody: any other process
// of nobody's (other tests run as nobody) counts against the limit, and execve refuses to start
// the suite at all (EAGAIN).
TEST(InterruptWatcherTest, AWatcherThatCannotStartStillLetsTheSuiteRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the suite as a user of its own";
  const uid_t uid = test_processes::user_of_its_own();
  const gid_t gid = uid;
  if (!test_processes::others_reach(fs::path(kHangingSuite).parent_path())) {
    GTEST_SKIP() << "another user cannot reach " << kHangingSuite;
  }
  const TempDir work = std::move(TempDir::create()).value();
  const fs::path out = work.path() / "stdout", err = work.path() / "stderr";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  std::string program = kHangingSuite, exact = "--exact", name = "passes_at_once";
  char* argv[] = {program.data(), exact.data(), name.data(), nullptr};
  // A leak checker would need a process of its own to look for leaks at the end.
  std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
  char* envp[] = {no_leak_check.data(), nullptr};

  // Only system calls between fork and exec: this process has other threads.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit one{1, 1};
    if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0 || !dumpable() ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0) {
      ::_exit(77);
    }
    ::execve(argv[0], argv, envp);
    const int error = errno;
    constexpr char kFailed[] = "execve of the suite failed, errno ";
    (void)!::write(2, kFailed, sizeof kFailed - 1);
    write_number(2, error);
    (void)!::write(2, "\n", 1);
    ::_exit(78);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ASSERT_TRUE(wait_for_end(pid, status)) << "the suite did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << read_text(err);
  ASSERT_NE(WEXITSTATUS(status), 77) << "could not become a user of its own";
  ASSERT_NE(WEXITSTATUS(status), 78) << read_text(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(err);
  EXPECT_NE(read_text(out).find("\ntest result: ok. 1 passed; 0 failed; 4 filtered out; "),
            std::string::npos)
      << read_text(out);
  EXPECT_TRUE(read_text(err).starts_with(
      "warning: could not start the interrupt watcher (Resource temporarily unavailable); "))
      << read_text(err);
}

}  // namespace
}  // namespace harness
#endif
