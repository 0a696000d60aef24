// The console report (report.hpp shows it), pretty or terse, and the console's warnings.  Colour,
// where asked for, marks only the verdict words and warnings: the reports and transcripts between
// them are shown as they are, and never carry an escape sequence of the suite's.
#include <cstdio>

#include "harness/report.hpp"

namespace harness {
namespace {

constexpr std::string_view kGreen = "\x1b[32m", kRed = "\x1b[31m", kYellow = "\x1b[33m";
// Resets the terminal after a coloured word, so that the text behind it keeps the terminal's own
// look.
constexpr std::string_view kPlain = "\x1b[0m";

// Verdicts are written as runs end; failure sections wait for summary, which takes them from the
// tallies. It has no lock of its own: Reports calls its reporters under its mutex.
class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(std::ostream& out, std::ostream& err, bool terse, bool colour_out, bool colour_err)
      : out_(out), err_(err), terse_(terse), colour_out_(colour_out), colour_err_(colour_err) {}

  void listed(const std::vector<std::string_view>& names) override {
    for (const auto name : names) out_ << name << '\n';
    out_ << std::flush;
    check_.check(out_);
  }

  void started(const RunPlan& plan) override {
    if (plan.shuffle_seed) out_ << "shuffle seed: " << *plan.shuffle_seed << '\n';
    out_ << "\nrunning " << plan.tests << (plan.tests == 1 ? " test" : " tests");
    // With 7 tests and a repeat of 100 the line reads "running 7 tests 100 times (700 runs)".
    if (plan.repeat > 1) {
      out_ << ' ' << plan.repeat << " times (" << plan.tests * plan.repeat << " runs)";
    }
    out_ << '\n' << std::flush;
    check_.check(out_);
  }

  void finished(const TestOutcome& outcome) override {
    if (terse_) {
      out_ << paint(outcome.passed ? "." : "F", outcome.passed ? kGreen : kRed);
      dots_open_ = true;
    } else {
      out_ << "test " << outcome.name << " ... " << verdict(outcome.passed) << '\n';
    }
    out_ << std::flush;
    // The flush makes a buffered write fail here, while errno can still tell the cause. The
    // scheduler asks failure() before it takes another run, so a lost stdout stops the suite
    // early.
    check_.check(out_);
  }

  void live(std::string_view text) override {
    out_ << text << std::flush;
    check_.check(out_);
  }

  void warning(std::string_view message) override {
    // Only out_ is checked: a warning that cannot be written to err_ does not count as a lost
    // report.
    end_dots();
    err_ << (colour_err_ ? std::string(kYellow) + "warning" + std::string(kPlain) : "warning")
         << ": " << message << '\n'
         << std::flush;
  }

  void summary(const RunSummary& summary) override {
    end_dots();
    std::size_t failed = 0;
    // Counts failed runs, not tests: a test that failed 3 of 100 adds 3.
    for (const auto& t : summary.tallies) failed += t.failures;
    if (failed > 0) failures(summary);
    closing_line(summary, failed);
    check_.check(out_);
  }

  // No counts or failure sections are printed here; ending the dots lets whatever follows start on
  // a new line.
  void interrupted(std::string_view) override { end_dots(); }

  std::optional<std::string> failure() const override { return check_.failure(); }

 private:
  // `text` in `colour` on stdout.
  std::string paint(std::string_view text, std::string_view colour) const {
    if (!colour_out_) return std::string(text);
    return std::string(colour) + std::string(text) + std::string(kPlain);
  }

  std::string verdict(bool passed) const {
    return passed ? paint("ok", kGreen) : paint("FAILED", kRed);
  }

  // A line of dots ends before anything else is written, on either stream: a terminal shows
  // both on one screen.
  void end_dots() {
    // Makes repeated calls harmless: a warning followed by the summary ends the line once.
    if (!dots_open_) return;
    out_ << '\n' << std::flush;
    check_.check(out_);
    dots_open_ = false;
  }

  void failures(const RunSummary& summary) {
    const auto of_runs = [](const TestTally& t) {
      return std::to_string(t.failures) + " of " + std::to_string(t.runs);
    };
    out_ << "\nfailures:\n";
    // Tallies follow the order of the selection, so a shuffled run lists its failures in the same
    // order as an unshuffled one.
    for (const auto& t : summary.tallies) {
      if (t.first_failure)
        out_ << "\n---- " << t.name << " ----\n" << failure_section(*t.first_failure);
    }
    out_ << "\nfailures:\n";
    for (const auto& t : summary.tallies) {
      if (t.failures == 0) continue;
      out_ << "    " << t.name;
      if (summary.repeat > 1) out_ << " (failed " << of_runs(t) << ')';
      out_ << '\n';
    }
    bool any_flaky = false;
    for (const auto& t : summary.tallies) {
      if (!is_flaky(t)) continue;
      // The blank line goes before the first flaky test only, and is left out when there is none.
      out_ << (any_flaky ? "" : "\n") << paint("flaky", kYellow) << ": " << t.name << " failed "
           << of_runs(t) << '\n';
      any_flaky = true;
    }
  }

  void closing_line(const RunSummary& summary, std::size_t failed) {
    std::size_t runs = 0;
    // Summed from the runs that ended, not tests times repeat, so runs that never started are not
    // counted as passed. With 7 runs and 1 failure, 6 passed.
    for (const auto& t : summary.tallies) runs += t.runs;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2fs",
                  std::chrono::duration<double>(summary.elapsed).count());
    out_ << "\ntest result: " << verdict(failed == 0) << ". " << runs - failed << " passed; "
         << failed << " failed; " << summary.filtered_out << " filtered out; ";
    if (summary.repeat > 1) out_ << "each test run " << summary.repeat << " times; ";
    out_ << "finished in " << seconds << "\n\n" << std::flush;
  }

  // Both streams are borrowed and must outlive the reporter.
  std::ostream& out_;
  std::ostream& err_;
  const bool terse_;
  // Kept per stream, since one may be a terminal while the other is redirected.
  const bool colour_out_;
  const bool colour_err_;
  bool dots_open_ = false;  // terse: a result character is the last thing on stdout
  StreamCheck check_{"stdout"};
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, std::ostream& err, bool terse,
                                               bool colour_out, bool colour_err) {
  return std::make_unique<PrettyReporter>(out, err, terse, colour_out, colour_err);
}

}  // namespace harness
