// One verdict per tool: a tool that closes its input without reading it races the suite's write
// of the hook document, and whether that write fails with a broken pipe is timing alone.  Run
// many times against kiv_deaf, the suite must give the same verdict every time: the exit-code
// report for a tool that exits 1, and a pass for one that keeps the contract (it takes the
// session from KIV_SESSION_ID).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "build_paths.hpp"
#include "harness/tempdir.hpp"
#include "suite_output.hpp"

namespace {
namespace fs = std::filesystem;
using suite_output::equality;

constexpr int kRuns = 20;
// How a transcript shows the write that met the closed input (on Windows in the system's words
// for ERROR_NO_DATA, which Wine and Windows word differently).
#ifdef _WIN32
constexpr std::string_view kBrokenPipe = "writing its input failed: ";
#else
constexpr std::string_view kBrokenPipe = "writing its input failed: Broken pipe";
#endif

struct Verdicts {
  int exit_status;
  std::map<std::string, std::string> failures;  // test name -> its exact report
};

void expect_every_run(const std::string& mode, const Verdicts& expected) {
  const suite_output::ToolSlot slot;
#ifdef _WIN32
  fs::copy_file(kDeafTool, slot.path());  // a symbolic link needs a privilege on Windows
#else
  fs::create_symlink(kDeafTool, slot.path());
#endif
  const std::vector<std::string> tests = suite_output::listed_tests(kSlotSuite);
  for (const auto& [test, report] : expected.failures) {
    ASSERT_NE(std::find(tests.begin(), tests.end(), test), tests.end())
        << test << " is expected to fail, but the suite has no such test";
  }
  std::size_t broken_pipes = 0;
  for (int run_number = 1; run_number <= kRuns; ++run_number) {
    const harness::TempDir tmp = std::move(harness::TempDir::create()).value();
    auto env = suite_output::temp_dir_env(tmp.path());
    env.emplace_back("KIV_DEAF_MODE", mode);
    // --nocapture: the transcripts of passing tests show too, so the broken pipes can be counted.
    const auto run = suite_output::run(kSlotSuite, {"--nocapture"}, std::move(env));
    ASSERT_TRUE(run.error.empty()) << run.error;
    SCOPED_TRACE("run " + std::to_string(run_number) + " of the suite:\n" + run.out + run.err);
    ASSERT_EQ(run.exit_code, expected.exit_status);
    for (const std::string& test : tests) {
      const auto failure = expected.failures.find(test);
      if (failure == expected.failures.end()) {
        EXPECT_EQ(suite_output::result_of(run.out, test), "ok") << test;
        continue;
      }
      EXPECT_EQ(suite_output::result_of(run.out, test), "FAILED") << test;
      const auto section = suite_output::section_of(run.out, test);
      ASSERT_TRUE(section) << test;
      EXPECT_TRUE(suite_output::ends_with_report(*section, failure->second))
          << test << "\n--- expected report:\n"
          << failure->second << "\n--- section:\n"
          << *section;
    }
    broken_pipes += suite_output::occurrences(run.out, kBrokenPipe);
  }
  // Which way the race went is the machine's business; shown so that a run proves both ways.
  std::cout << "KIV_DEAF_MODE=" << mode << ": " << broken_pipes << " tool runs of " << kRuns
            << " suite runs met a broken pipe\n";
}

TEST(UnreadInputTest, AToolThatExitsOneGetsTheExitCodeReportEveryTime) {
  const std::string check = "hook-check should always exit 0";
  const std::string idle = "hook-idle should always exit 0";
  expect_every_run("exit-1", {101,
                              {{"full_hook_chain_deliver_check_idle",
                                equality("1", "0", "deliver should exit 0, stderr: ")},
                               {"hook_check_clears_idle_ready", equality("1", "0")},
                               {"hook_check_drains_pending_message", equality("1", "0", check)},
                               {"hook_check_no_messages_returns_empty", equality("1", "0", check)},
                               {"hook_idle_leaves_messages_for_poll", equality("1", "0")},
                               {"hook_idle_sets_idle_ready", equality("1", "0", idle)},
                               {"session_cache_populated_on_lookup", equality("1", "0")}}});
}

TEST(UnreadInputTest, AToolThatKeepsTheContractPassesEveryTime) {
  expect_every_run("contract", {0, {}});
}

}  // namespace
