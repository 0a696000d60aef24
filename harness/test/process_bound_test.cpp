// Tests of a run's bound: a child that does not end is killed with what it started, a run stopped
// at its bound or whose wait fails keeps what the child wrote, and outputs held open past the
// child's end stop the run at the bound with the child's exit code and what held them; a kill at
// a delay ends the child at that moment and keeps what it wrote.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#else
#include <signal.h>
#include <sys/wait.h>

#include "system_facilities.hpp"
#endif

#include "harness/fs.hpp"
#include "harness/system.hpp"

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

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

#ifdef _WIN32
// A killed child's run ends with the child even when another process holds its pipes open: under
// Wine a process the child was starting as it was killed can be left half-made and hold them for
// ever.  Here the child hands copies of its outputs to this process before the kill.
TEST_F(ProcessTest, AKilledChildsRunEndsThoughAnotherProcessHoldsItsPipes) {
  const std::string pid = std::to_string(current_process_id());
  std::optional<RunOutcome> r;
  for (milliseconds delay{100}; delay <= kGenerous; delay *= 2) {
    r.emplace(run_process(child({"hand-outputs", pid, "handed\n"}), "",
                          RunBounds{.timeout = kGenerous, .kill_after = delay + kStartAllowance}));
    if (!r->ok() || r->output().err.bytes == "handed\n") break;
  }
  ASSERT_TRUE(r->ok()) << stage_name(r->error().stage) << ": " << r->error().description;
  EXPECT_TRUE(r->output().killed);
  EXPECT_EQ(r->output().err.bytes, "handed\n");
  // What the child wrote before the kill is all there; the copies it handed over are closed.
  unsigned long long out_copy = 0, err_copy = 0;
  ASSERT_EQ(std::sscanf(r->output().out.bytes.c_str(), "%llu %llu", &out_copy, &err_copy), 2)
      << r->output().out.bytes;
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(out_copy)));
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(err_copy)));
}
#endif

}  // namespace
}  // namespace harness::process_test
