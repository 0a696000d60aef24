// Report formatting.  Everything goes through one stream under one mutex, so live output of
// running tests never splits a result line.
#include "harness/report.hpp"

#include <cstdio>

namespace harness {

void Reporter::started(std::size_t count) {
  std::lock_guard lock(mutex_);
  out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << '\n' << std::flush;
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

void Reporter::summary(const std::vector<TestOutcome>& outcomes, std::size_t filtered_out,
                       std::chrono::steady_clock::duration elapsed) {
  std::lock_guard lock(mutex_);
  if (quiet_ && !outcomes.empty()) out_ << '\n';
  std::size_t failed = 0;
  for (const auto& o : outcomes) failed += o.passed ? 0 : 1;
  if (failed > 0) {
    out_ << "\nfailures:\n";
    for (const auto& o : outcomes) {
      if (o.passed) continue;
      out_ << "\n---- " << o.name << " ----\n" << o.captured;
      if (!o.captured.empty() && o.captured.back() != '\n') out_ << '\n';
      out_ << o.report << '\n';
    }
    out_ << "\nfailures:\n";
    for (const auto& o : outcomes) {
      if (!o.passed) out_ << "    " << o.name << '\n';
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2fs", std::chrono::duration<double>(elapsed).count());
  out_ << "\ntest result: " << (failed == 0 ? "ok" : "FAILED") << ". " << outcomes.size() - failed
       << " passed; " << failed << " failed; " << filtered_out << " filtered out; finished in "
       << seconds << "\n\n"
       << std::flush;
}

void Reporter::live(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

}  // namespace harness
