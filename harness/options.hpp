// The runner's command line, in the conventions of the common parallel test harnesses:
//
//   [FILTER...]              run the tests whose names contain a FILTER (all without one)
//   --exact                  filters match whole names
//   --skip PATTERN           leave out tests whose names contain PATTERN (repeatable)
//   --list                   print the selected names, one a line, and run nothing
//   --test-threads N         run at most N tests at once (also HOOK_CHAIN_TEST_THREADS)
//   --nocapture              stream what tests print instead of keeping it for failures
//   --tool-timeout SECONDS   bound on each child process run (0: no bound; default 60)
//   -q, --quiet              one character per test
//   -h, --help               usage
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/capture.hpp"

namespace harness {

inline constexpr std::string_view kThreadsVariable = "HOOK_CHAIN_TEST_THREADS";

struct Options {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skips;
  bool list = false;
  unsigned threads = 1;
  bool nocapture = false;
  bool quiet = false;
  bool help = false;
  std::chrono::milliseconds tool_timeout = kDefaultToolTimeout;
};

struct OptionsError {
  std::string message;  // one line saying what is wrong
};

// Parses `args` (without the program name).  `threads_env` is the value of the thread-count
// variable, if set; `default_threads` is used when neither the option nor the variable gives one.
std::variant<Options, OptionsError> parse_options(const std::vector<std::string_view>& args,
                                                  std::optional<std::string_view> threads_env,
                                                  unsigned default_threads);

// Whether the test of this name is selected by the filters and skips of `options`.
bool is_selected(const Options& options, std::string_view name);

std::string usage(std::string_view program);

// "60", "0.5": the bound as a person would write it, for reports.
std::string format_seconds(std::chrono::milliseconds bound);

}  // namespace harness
