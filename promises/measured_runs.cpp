// The suite's own settings, timed runs and medians.
#include "measured_runs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <variant>

#include "fixtures.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/environment.hpp"
#include "harness/options.hpp"
#include "harness/text.hpp"
#include "hook_document.hpp"

namespace promises {

namespace {

// The setting's value, or what is wrong with it; nullopt for none.
std::variant<std::monostate, std::uint64_t, std::string> read_setting(
    const NumberSetting& setting, const harness::EnvironmentLookup& environment) {
  const std::optional<std::string> value = environment(setting.name);
  // A variable set to the empty string counts as unset, so blanking a setting is not an error.
  if (!value || value->empty()) return std::monostate{};
  std::uint64_t number = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, number);
  // from_chars takes no leading space or sign and stops at the first character that is not a
  // digit, so "12x" leaves `stop` short of `end` and is refused. A number too large for 64 bits
  // comes back as an error, the only upper limit the seed has, since its `most` is UINT64_MAX.
  if (error != std::errc{} || stop != end || number == 0 || number > setting.most) {
    return std::string(setting.name) + " must be a whole number from 1 to " +
           std::to_string(setting.most) + ", got: '" + harness::shown_name(*value) + "'";
  }
  return number;
}

}  // namespace

std::optional<std::string> settings_error(const harness::EnvironmentLookup& environment) {
  for (const NumberSetting& setting : {kSeedSetting, kKillsSetting, kHookBudgetSetting}) {
    auto read = read_setting(setting, environment);
    if (auto* wrong = std::get_if<std::string>(&read)) return std::move(*wrong);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_setting(const NumberSetting& setting) {
  // Goes through the same reading as settings_error, so both accept exactly the same values.
  auto read = read_setting(setting, harness::process_environment);
  if (auto* wrong = std::get_if<std::string>(&read)) harness::fail(*wrong);
  if (const auto* number = std::get_if<std::uint64_t>(&read)) return *number;
  return std::nullopt;
}

TimedRun timed_run(const harness::Command& command, std::string_view input,
                   std::optional<std::chrono::nanoseconds> kill_after) {
  const harness::RunBounds bounds{
      .timeout = harness::tool_timeout(), .kept_bytes = kHookOutputBytes, .kill_after = kill_after};
  // The steady clock keeps a change of the system's time out of the measurement; starting the
  // process counts in it.
  const auto start = std::chrono::steady_clock::now();
  harness::RunOutcome outcome = harness::run_process(command, input, bounds);
  const auto took = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
  const std::string name = command.args.empty() ? "the tool" : command.args.front();
  // A child that closed its input early is let through here; any other error ends the test, a
  // timeout with the partial output it left.
  if (!outcome.ok() && !harness::input_closed_by_child(outcome.error())) {
    const harness::RunError& error = outcome.error();
    if (error.stage == harness::RunStage::TimedOut) fail_timed_out(command, error.partial);
    harness::fail_setup(harness::Error{error.description}, "failed to run " + name);
  }
  if (!outcome.ok()) {
    // It ended, or closed its input, before taking all of it: judged on what it returned.
    harness::ProcessOutput partial = outcome.error().partial;
    // Rewrapped as a success, so that callers can read output() without checking ok() first, as
    // the timing tests do.
    return TimedRun{harness::RunOutcome(std::move(partial)), took};
  }
  return TimedRun{std::move(outcome), took};
}

// Taken by value because nth_element reorders what it works on.
Micros median(std::vector<Micros> samples) {
  if (samples.empty()) return Micros{0};
  // For 21 samples this is index 10, the eleventh smallest; for 4 it is index 2, the third.
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

std::string millis(Micros time) {
  char text[32];
  // Microseconds over 1000, to three decimals, lose nothing: 1234 gives "1.234 ms". Even the
  // largest 64-bit count fits in the 32 bytes.
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

}  // namespace promises
