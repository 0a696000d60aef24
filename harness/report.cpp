// What every format shares: the names of runs, a failure's section, the check of a stream's
// writes, and the fan-out of events.
#include "harness/report.hpp"

#include <cerrno>
#include <system_error>

#include "harness/detail/live.hpp"

namespace harness {

// Registered while the reports are open, so that an interrupt closes them with what ran.
struct Reports::InterruptListener final : live::Listener {
  explicit InterruptListener(Reports& reports) : reports_(reports), registration_(*this) {}
  void interrupted(std::string_view what) override { reports_.interrupted(what); }

  Reports& reports_;
  live::ListenerRegistration registration_;
};

std::string run_name(std::string_view test, unsigned run, unsigned repeat) {
  std::string name(test);
  if (repeat > 1) name += "#" + std::to_string(run);
  return name;
}

std::string failure_section(const TestOutcome& outcome) {
  std::string section = outcome.captured;
  if (!section.empty() && section.back() != '\n') section += '\n';
  if (!outcome.location.empty()) section += "  at " + outcome.location + '\n';
  for (const std::string& fact : outcome.facts) section += fact + '\n';
  return section + outcome.report + '\n';
}

void StreamCheck::check(const std::ostream& stream) {
  if (failure_ || !stream.fail()) return;
  const int err = errno;
  failure_ = "could not write the console report to " + std::string(name_) + ": " +
             (err != 0 ? std::generic_category().message(err) : std::string("a write failed"));
  if (err == EPIPE) *failure_ += " (its reader has gone)";
}

Reports::Reports(std::vector<std::unique_ptr<Reporter>> reporters)
    : reporters_(std::move(reporters)) {
  warnings_.emplace(static_cast<WarningSink&>(*this));
  told_ = std::make_unique<InterruptListener>(*this);
}

Reports::~Reports() {
  // Once an interrupt has taken stock this blocks until the process ends, so that the interrupt
  // never finds the reporters gone.
  told_.reset();
  warnings_.reset();
}

void Reports::listed(const std::vector<std::string_view>& names) {
  std::lock_guard lock(mutex_);
  for (const auto& r : reporters_) r->listed(names);
}

void Reports::started(const RunPlan& plan) {
  std::lock_guard lock(mutex_);
  for (const auto& r : reporters_) r->started(plan);
}

void Reports::test_started(std::string_view name, unsigned run) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& r : reporters_) r->test_started(name, run);
}

void Reports::finished(const TestOutcome& outcome) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& r : reporters_) r->finished(outcome);
}

void Reports::live(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& r : reporters_) r->live(text);
}

void Reports::warning(std::string_view message) {
  std::lock_guard lock(mutex_);
  for (const auto& r : reporters_) r->warning(message);
}

void Reports::summary(const RunSummary& summary) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  for (const auto& r : reporters_) r->summary(summary);
}

void Reports::interrupted(std::string_view what) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  for (const auto& r : reporters_) r->interrupted(what);
  // No exit status will tell of a report that failed now: the suite ends by the signal.
  for (const auto& failed : reporters_) {
    if (const auto why = failed->failure()) {
      for (const auto& r : reporters_) r->warning(*why);
    }
  }
}

std::optional<std::string> Reports::failure() const {
  std::lock_guard lock(mutex_);
  for (const auto& r : reporters_) {
    if (auto why = r->failure()) return why;
  }
  return std::nullopt;
}

std::vector<std::string> Reports::failures() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  for (const auto& r : reporters_) {
    if (auto why = r->failure()) all.push_back(std::move(*why));
  }
  return all;
}

}  // namespace harness
