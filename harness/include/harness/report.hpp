// How a run is reported: one interface, Reporter, that every output format implements, one format
// per file, and Reports, which hands each event of a run to all the reporters the options ask for.
//
//   pretty (report_pretty.cpp)  the console report: a line per test run as it ends, then the
//                               failures with what each failed test printed and its report, then
//                               the closing count; terse: a character per run instead of a line
//   json   (report_json.cpp)    one JSON object per line on stdout, an event each
//   junit  (junit.cpp)          a JUnit XML file, written whole when the run ends or is interrupted
//
// The console report:
//
//   running 7 tests
//   test hook_idle_sets_idle_ready ... ok
//   test hook_check_clears_idle_ready ... FAILED
//   ...
//   failures:
//
//   ---- hook_check_clears_idle_ready ----
//   <what the test printed>
//     at tests/hook_chain.cpp:435 in hook_check_clears_idle_ready
//   <the facts of what the failed check looked at, a line each>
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
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/result.hpp"
#include "harness/warn.hpp"

namespace harness {

// One run of one test.
struct TestOutcome {
  std::string name;
  unsigned run = 1;  // which run of the test this was, from 1
  bool passed = false;
  std::string captured;  // what the test printed (empty when streamed live)
  std::string report;    // why it failed
  std::string location;  // where the failed check is ("tests/hook_chain.cpp:42 in NAME"), if known
  std::vector<std::string> facts;  // what the failed check looked at, a line each
  std::chrono::steady_clock::duration elapsed{};
};

// Every run of one test.
struct TestTally {
  std::string name;
  std::size_t runs = 0;
  std::size_t failures = 0;
  std::optional<TestOutcome> first_failure;
};

// What a run is about to do.
struct RunPlan {
  std::size_t tests = 0;  // selected
  unsigned repeat = 1;
  std::optional<std::uint64_t> shuffle_seed;  // set when the order is shuffled
  std::size_t filtered_out = 0;               // tests of the registry left out
};

// How a run ended.
struct RunSummary {
  const std::vector<TestTally>& tallies;
  unsigned repeat = 1;
  std::size_t filtered_out = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// The events of a run, in the order they come: listed (for --list, instead of all the others) or
// started, then test_started and finished for each run, live and warning at any time, and
// summary last, or interrupted instead where the run is cut short.  Reports calls a reporter for
// one event at a time.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void listed(const std::vector<std::string_view>& names) { (void)names; }
  virtual void started(const RunPlan& plan) = 0;
  virtual void test_started(std::string_view name, unsigned run) {
    (void)name;
    (void)run;
  }
  virtual void finished(const TestOutcome& outcome) = 0;
  // Output a test writes with --nocapture.
  virtual void live(std::string_view text) { (void)text; }
  // A warning's text, without "warning: ".
  virtual void warning(std::string_view message) { (void)message; }
  virtual void summary(const RunSummary& summary) = 0;
  // The run is cut short by `what` ("SIGINT"), its tools dead; the process ends next.
  virtual void interrupted(std::string_view what) { (void)what; }
  // Why the reporter could not do its job: a report file that could not be written, once summary
  // or interrupted has come, or at any time a stream whose write failed (a full disk, a reader
  // that left); nullopt while it can.  The runner starts no further test once there is one.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// The name a run is reported under outside the console report: "NAME", or "NAME#k" for the k-th
// run of a test run more than once.
std::string run_name(std::string_view test, unsigned run, unsigned repeat);

// A failure's section as the console report shows it, below its "---- NAME ----" line: what the
// test printed, on lines of its own, then the failed check's place ("  at FILE:LINE in NAME") and
// its facts, a line each, then its report and a line feed.
std::string failure_section(const TestOutcome& outcome);

// The first failed write to a console stream, with the system's reason ("could not write the
// console report to stdout: No space left on device").  check() follows each flush: a stream
// that failed once stays failed, and errno still holds why.
class StreamCheck {
 public:
  explicit StreamCheck(std::string_view name) : name_(name) {}
  void check(const std::ostream& stream);
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string_view name_;
  std::optional<std::string> failure_;
};

// Whether some runs of the test failed and others passed.
inline bool is_flaky(const TestTally& tally) {
  return tally.failures > 0 && tally.failures < tally.runs;
}

// The console report on `out`, warnings on `err`, each coloured or not (ok, FAILED, flaky and
// warnings).  A failed write to `out` is its failure(): the report is lost.
std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, std::ostream& err, bool terse,
                                               bool colour_out, bool colour_err);

// A JSON event per line on `out`; warnings and --nocapture output on `err`.  A failed write to
// `out` is its failure().
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, std::ostream& err);

// A JUnit XML report that becomes `path` when the run ends, its suite and classes named
// `program`: a regular file there (or none) is replaced, anything else (a named pipe, a device)
// is opened now and written in place.  Fails, with the reason, when `path` is a directory or what
// stdout writes to, when a file cannot be created beside it (in the temporary directory for one
// written in place), or when it cannot be opened: a named pipe no process reads.
Result<std::unique_ptr<Reporter>> make_junit_reporter(const std::filesystem::path& path,
                                                      std::string_view program);

// Every reporter of a run as one: events go to each in turn, under one lock, so that lines from
// different threads never split and each reporter sees one event at a time.  While it lives it is
// where warn() sends warnings, and an interrupt tells it before the suite ends; after summary or
// interrupted it passes on only warnings, so that a run's reports close once.
class Reports final : public Reporter, private WarningSink {
 public:
  explicit Reports(std::vector<std::unique_ptr<Reporter>> reporters);
  ~Reports() override;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  void listed(const std::vector<std::string_view>& names) override;
  void started(const RunPlan& plan) override;
  void test_started(std::string_view name, unsigned run) override;
  void finished(const TestOutcome& outcome) override;
  void live(std::string_view text) override;
  void warning(std::string_view message) override;
  void summary(const RunSummary& summary) override;
  void interrupted(std::string_view what) override;
  // The first failure of any reporter so far.
  std::optional<std::string> failure() const override;
  // The failures of every reporter, one line each.
  std::vector<std::string> failures() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Reporter>> reporters_;
  bool closed_ = false;
  std::optional<ScopedWarningSink> warnings_;  // set last, cleared first: `this` is whole
  struct InterruptListener;                    // calls interrupted() on an interrupt (report.cpp)
  std::unique_ptr<InterruptListener> told_;    // likewise
};

}  // namespace harness
