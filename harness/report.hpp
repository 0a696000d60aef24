// The runner's report on stdout: a line per test as it ends, then the failures with what each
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
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct TestOutcome {
  std::string name;
  bool passed = false;
  std::string captured;  // what the test printed (empty when streamed live)
  std::string report;    // why it failed
};

class Reporter {
 public:
  Reporter(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

  void started(std::size_t count);
  void finished(const TestOutcome& outcome);
  void summary(const std::vector<TestOutcome>& outcomes, std::size_t filtered_out,
               std::chrono::steady_clock::duration elapsed);
  // Output a test writes with --nocapture; may be called from any test's thread.
  void live(std::string_view text);

 private:
  std::mutex mutex_;  // keeps lines from different threads whole
  std::ostream& out_;
  bool quiet_;
};

}  // namespace harness
