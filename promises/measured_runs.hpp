// What the tests that time, kill or race the tool share: the suite's own settings from the
// environment, a tool run with the runner's bounds and its start-to-end time, and medians.
//
// These runs leave no transcript each: a test that runs a command a hundred times, or several at
// once from helper threads, logs what it found in a few lines of its own instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/environment.hpp"
#include "harness/process.hpp"

namespace promises {

using Micros = std::chrono::microseconds;

// One of the suite's own settings: a whole number from 1 to `most` in the environment variable
// `name`, or unset.
struct NumberSetting {
  std::string_view name;
  std::uint64_t most;
};
inline constexpr NumberSetting kSeedSetting{"HOOK_CHAIN_PROMISES_SEED", UINT64_MAX};
inline constexpr NumberSetting kKillsSetting{"HOOK_CHAIN_PROMISES_KILLS", 1'000'000};
inline constexpr NumberSetting kHookBudgetSetting{"HOOK_CHAIN_PROMISES_HOOK_BUDGET_MS", 3'600'000};

// What is wrong with the value of each of the settings above, the first found, or nullopt: the
// runner checks them before any test (main.cpp).
std::optional<std::string> settings_error(const harness::EnvironmentLookup& environment);

// The setting's value; nullopt when it is unset or empty.  A bad value, which the runner refuses
// before any test starts, ends the test saying what is wrong with it.
std::optional<std::uint64_t> number_setting(const NumberSetting& setting);

// One run and how long it took from before its start to after its end.
struct TimedRun {
  harness::RunOutcome outcome;
  Micros took;
};

// Runs `command` within the tool bound, keeping a hook document's worth of each stream, killed
// at `kill_after` when given; a run that could not start or complete ends the test, as the
// transcribed runs do.
TimedRun timed_run(const harness::Command& command, std::string_view input,
                   std::optional<std::chrono::nanoseconds> kill_after = std::nullopt);

// The median of `samples` (the upper of the middle two for an even count); zero for none.
Micros median(std::vector<Micros> samples);

// "1.234 ms"
std::string millis(Micros time);

}  // namespace promises
