// The runner's command line, in the conventions of the common parallel test harnesses: test-name
// filters and options in any order, "--" ending the options.  Every option is declared once, in
// the table in options.cpp, which drives both the parsing and the usage text (--help).
//
// Which environment variables stand in for --test-threads and --repeat, and the default bound,
// are the suite's to say (runner.hpp, SuiteSettings); the option always wins over the variable,
// and a variable set to the empty text counts as unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harness {

// The most repetitions --repeat takes: far more than anyone waits for, few enough that the
// run order of every repetition fits in memory.
inline constexpr unsigned kMaxRepeat = 1'000'000;

// How the run is shown on stdout: a line per test, a character per test, or a JSON event a line.
enum class Format { pretty, terse, json };

// When the console report is coloured.
enum class ColorChoice { automatic, always, never };

struct Options {
  std::vector<std::string> filters;
  bool exact = false;  // filters and skips match whole names
  std::vector<std::string> skips;
  bool list = false;
  unsigned threads = 1;
  unsigned repeat = 1;
  bool shuffle = false;                       // --shuffle or --shuffle-seed
  std::optional<std::uint64_t> shuffle_seed;  // --shuffle-seed; drawn by the runner otherwise
  bool nocapture = false;
  bool keep_sandboxes = false;
  Format format = Format::pretty;  // -q is --format terse; the last one given wins
  ColorChoice color = ColorChoice::automatic;
  std::optional<std::string> junit;  // where to write the JUnit report, as given
  bool help = false;
  std::chrono::milliseconds tool_timeout{0};
};

struct OptionsError {
  std::string message;  // one line saying what is wrong
};

// An environment variable that stands in for an option: its name, for messages, and its value
// where it is set.
struct OptionVariable {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Everything parse_options takes besides the command line.
struct OptionSources {
  unsigned default_threads = 1;
  std::chrono::milliseconds default_tool_timeout{0};
  OptionVariable threads;
  OptionVariable repeat;
};

// Parses `args` (without the program name).  The variables are read only when the command line
// leaves their option unset and asks for a run: a bad variable never stops --help or --list.
std::variant<Options, OptionsError> parse_options(const std::vector<std::string_view>& args,
                                                  const OptionSources& sources);

// Whether the test of this name is selected by the filters and skips of `options`.
bool is_selected(const Options& options, std::string_view name);

// The usage text, naming the suite's own variables ("" for none) and default bound.
std::string usage(std::string_view program, std::string_view threads_variable,
                  std::string_view repeat_variable, std::chrono::milliseconds default_tool_timeout);

// "60", "0.5", "0.001": the bound as a person would write it, exact to the millisecond.
std::string format_seconds(std::chrono::milliseconds bound);

}  // namespace harness
