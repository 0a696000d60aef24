// Tests of what a child leaves running: named, killed and reaped by its run however it hides (a
// session of its own, threads, inside execve, forever forking), ended with the suite where no run
// can claim it, and a child another run is still starting never taken for one.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <shared_mutex>

#include "harness/detail/live.hpp"
#include "harness/detail/unclaimed.hpp"
#include "system_facilities.hpp"
#if HOOK_CHAIN_HAVE_SUBREAPER
#include <sys/syscall.h>
#endif
#endif

#include "build_paths.hpp"
#include "harness/fs.hpp"

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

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

// Whether the thread `tid` of this process is blocked on a futex (Linux).
bool in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Whether the thread `tid` is blocked on a futex at every look for `window`: waiting for a lock
// that stays held, not passing through one it is handed at once (the C library's own, as musl's
// malloc has).  The futex's address cannot tell which lock it is: with libc++ over musl a thread
// waiting on a condition sleeps on a word of its own stack.
bool stays_blocked(pid_t tid, milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  do {
    if (!in_futex(tid)) return false;
    std::this_thread::sleep_for(milliseconds{1});
  } while (std::chrono::steady_clock::now() < until);
  return true;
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
  bool waited = false;
  while (!(waited = stays_blocked(runner, milliseconds{300})) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds{1});
  }
  EXPECT_TRUE(waited) << "the sweep did not wait for the start";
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
}  // namespace harness::process_test
