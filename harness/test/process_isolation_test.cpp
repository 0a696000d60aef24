// Tests of what a child gets and nothing more: its three standard streams and no other descriptor
// or handle, whatever other threads open or start meanwhile; on POSIX a session of its own
// without a terminal, SIGPIPE at its default and an empty signal mask, while the caller outlives
// a child that closes its stdin early.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "build_paths.hpp"
#include "harness/fs.hpp"

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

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

#ifndef _WIN32
// A host runs its hooks with no controlling terminal; so does the suite, each tool in a session of
// its own, so that none can write to the user's terminal or stop on reading from it.
TEST_F(ProcessTest, ChildLeadsASessionOfItsOwnWithoutATerminal) {
  EXPECT_EQ(run_ok(child({"session"})).out.bytes, "session=own terminal=none\n");
}
#endif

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

}  // namespace
}  // namespace harness::process_test
