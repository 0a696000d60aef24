// The runner's report on stdout: a line per test run as it ends, then the failures with what each
// failed test printed and its report, then the closing count.
//
//   running 7 tests
//   test hook_idle_sets_idle_ready ... ok
//   test hook_check_clears_idle_ready ... FAILED
//   ...
//   failures:
//
//   ---- hook_check_clears_idle_ready ----
//   <what the test printed>
//   <its report>
//
//   failures:
//       hook_check_clears_idle_ready
//
//   test result: FAILED. 6 passed; 1 failed; 0 filtered out; finished in 0.04s
//
// A shuffled run names its seed on the first line ("shuffle seed: 7").  With repetitions the
// counts are of runs, each failed test shows its first failure once, and a test whose verdicts
// differ between runs gets a line of its own ("flaky: NAME failed 3 of 100").  Warnings go to
// the error stream, one line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// One run of one test.
struct TestOutcome {
  std::string name;
  bool passed = false;
  std::string captured;  // what the test printed (empty when streamed live)
  std::string report;    // why it failed
};

// Every run of one test.
struct TestTally {
  std::string name;
  std::size_t runs = 0;
  std::size_t failures = 0;
  std::optional<TestOutcome> first_failure;
};

class Reporter {
 public:
  Reporter(std::ostream& out, std::ostream& err, bool quiet)
      : out_(out), err_(err), quiet_(quiet) {}

  void started(std::size_t tests, unsigned repeat, std::optional<std::uint64_t> shuffle_seed);
  void finished(const TestOutcome& outcome);
  void summary(const std::vector<TestTally>& tallies, unsigned repeat, std::size_t filtered_out,
               std::chrono::steady_clock::duration elapsed);
  // Output a test writes with --nocapture; may be called from any test's thread.
  void live(std::string_view text);
  // "warning: " and `message` on the error stream.
  void warning(std::string_view message);

 private:
  std::mutex mutex_;  // keeps lines from different threads whole
  std::ostream& out_;
  std::ostream& err_;
  bool quiet_;
};

}  // namespace harness
