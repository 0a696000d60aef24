// Report formatting.  Everything goes through one stream under one mutex, so live output of
// running tests never splits a result line.
#include "harness/report.hpp"

#include <cstdio>

namespace harness {

void Reporter::started(std::size_t tests, unsigned repeat,
                       std::optional<std::uint64_t> shuffle_seed) {
  std::lock_guard lock(mutex_);
  if (shuffle_seed) out_ << "shuffle seed: " << *shuffle_seed << '\n';
  out_ << "\nrunning " << tests << (tests == 1 ? " test" : " tests");
  if (repeat > 1) out_ << ' ' << repeat << " times (" << tests * repeat << " runs)";
  out_ << '\n' << std::flush;
}

void Reporter::finished(const TestOutcome& outcome) {
  std::lock_guard lock(mutex_);
  if (quiet_) {
    out_ << (outcome.passed ? '.' : 'F');
  } else {
    out_ << "test " << outcome.name << " ... " << (outcome.passed ? "ok" : "FAILED") << '\n';
  }
  out_ << std::flush;
}

void Reporter::summary(const std::vector<TestTally>& tallies, unsigned repeat,
                       std::size_t filtered_out, std::chrono::steady_clock::duration elapsed) {
  std::lock_guard lock(mutex_);
  std::size_t runs = 0, failed = 0;
  for (const auto& t : tallies) {
    runs += t.runs;
    failed += t.failures;
  }
  if (quiet_ && runs > 0) out_ << '\n';
  const auto of_runs = [&](const TestTally& t) {
    return std::to_string(t.failures) + " of " + std::to_string(t.runs);
  };
  if (failed > 0) {
    out_ << "\nfailures:\n";
    for (const auto& t : tallies) {
      if (!t.first_failure) continue;
      const TestOutcome& o = *t.first_failure;
      out_ << "\n---- " << o.name << " ----\n" << o.captured;
      if (!o.captured.empty() && o.captured.back() != '\n') out_ << '\n';
      out_ << o.report << '\n';
    }
    out_ << "\nfailures:\n";
    for (const auto& t : tallies) {
      if (t.failures == 0) continue;
      out_ << "    " << t.name;
      if (repeat > 1) out_ << " (failed " << of_runs(t) << ')';
      out_ << '\n';
    }
    bool flaky = false;
    for (const auto& t : tallies) {
      if (t.failures == 0 || t.failures == t.runs) continue;
      out_ << (flaky ? "" : "\n") << "flaky: " << t.name << " failed " << of_runs(t) << '\n';
      flaky = true;
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2fs", std::chrono::duration<double>(elapsed).count());
  out_ << "\ntest result: " << (failed == 0 ? "ok" : "FAILED") << ". " << runs - failed
       << " passed; " << failed << " failed; " << filtered_out << " filtered out; ";
  if (repeat > 1) out_ << "each test run " << repeat << " times; ";
  out_ << "finished in " << seconds << "\n\n" << std::flush;
}

void Reporter::live(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

void Reporter::warning(std::string_view message) {
  std::lock_guard lock(mutex_);
  err_ << "warning: " << message << '\n' << std::flush;
}

}  // namespace harness
