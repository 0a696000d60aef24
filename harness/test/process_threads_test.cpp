// Tests of runs on many threads at once: each keeps its own input, output, environment and exit
// code, and runs that share an environment never take each other's child for a leftover.
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "harness/test/process_support.hpp"

namespace harness::process_test {
namespace {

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

}  // namespace
}  // namespace harness::process_test
