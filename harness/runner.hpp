// The test runner: takes a registry of named test functions and the command line, runs the
// selected tests each on a thread of its own (at most --test-threads at once, the next starting as
// soon as one ends), and returns the exit status: 0 when every selected test passed, 101 otherwise.
//
// A test passes by returning.  It fails by throwing TestFailure (checks.hpp); any other exception
// fails it too.  A failed test never stops the others.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "harness/options.hpp"
#include "harness/report.hpp"

namespace harness {

struct TestCase {
  std::string_view name;
  void (*function)();
};

// What a suite tells the runner about itself.
struct SuiteSettings {
  std::string_view program;           // the name its usage shows
  std::string_view threads_variable;  // environment variable that sets the thread count
  std::string_view repeat_variable;   // environment variable that sets --repeat ("": none)
  std::chrono::milliseconds default_tool_timeout;  // the bound on a tool run without --tool-timeout
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

// The logical processors of the machine, 1 where unknown.
unsigned default_thread_count();

// Runs `tests` (already selected, in the order to start them) and returns their outcomes in the
// same order, reporting each as it ends.
std::vector<TestOutcome> run_tests(const std::vector<const TestCase*>& tests,
                                   const Options& options, Reporter& reporter);

// The whole runner, with its inputs spelled out so that it can be tested.
int run_main(std::span<const TestCase> registry, const std::vector<std::string_view>& args,
             std::optional<std::string_view> threads_env, std::ostream& out, std::ostream& err);

// Entry point for a suite's main(): reads argv and the environment, writes to stdout and stderr.
int test_main(const SuiteSettings& settings, std::span<const TestCase> registry, int argc,
              char** argv);

}  // namespace harness
