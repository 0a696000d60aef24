// Command-line parsing for the runner.  Every value is checked whole: "4x" is not a thread count.
#include "harness/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace harness {
namespace {

template <class T>
std::optional<T> parse_whole(std::string_view text, T low, T high) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

constexpr unsigned kNoMost = static_cast<unsigned>(-1);

// Sets `target` to the count in `value`, a whole number from 1 to `most`; the error names
// `source`, the option or the variable that gave the value.
std::optional<OptionsError> set_count(unsigned& target, std::string_view value,
                                      std::string_view source, unsigned most) {
  if (const auto n = parse_whole<unsigned>(value, 1, most)) {
    target = *n;
    return std::nullopt;
  }
  const std::string range = most == kNoMost ? "from 1" : "from 1 to " + std::to_string(most);
  return OptionsError{std::string(source) + " must be a whole number " + range + ", got: '" +
                      std::string(value) + "'"};
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  // Digits with at most one '.', nothing else: no sign, exponent, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return std::nullopt;
  }
  const double seconds = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(seconds) || seconds > 1e9) return std::nullopt;
  const std::chrono::milliseconds bound{static_cast<long long>(std::llround(seconds * 1000))};
  // A positive bound never rounds to 0, which would mean no bound at all.
  if (seconds > 0 && bound.count() == 0) return std::chrono::milliseconds{1};
  return bound;
}

}  // namespace

std::variant<Options, OptionsError> parse_options(const std::vector<std::string_view>& args,
                                                  const OptionSources& sources) {
  Options options;
  options.threads = sources.default_threads == 0 ? 1 : sources.default_threads;
  options.tool_timeout = sources.default_tool_timeout;
  std::optional<std::string_view> threads_option, repeat_option;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      options.filters.emplace_back(arg);
      continue;
    }
    // Options that take a value accept it as the next argument or after '='.
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto take_value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    const bool takes_value = name == "--skip" || name == "--test-threads" ||
                             name == "--tool-timeout" || name == "--repeat" ||
                             name == "--shuffle-seed";
    if (inline_value && !takes_value) {
      return OptionsError{"option '" + std::string(name) + "' takes no value"};
    }

    if (name == "--exact") {
      options.exact = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "--nocapture") {
      options.nocapture = true;
    } else if (name == "--keep-sandboxes") {
      options.keep_sandboxes = true;
    } else if (name == "--shuffle") {
      options.shuffle = true;
    } else if (name == "-q" || name == "--quiet") {
      options.quiet = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else if (takes_value) {
      const auto value = take_value();
      if (!value) return OptionsError{"option '" + std::string(name) + "' requires a value"};
      if (name == "--skip") {
        options.skips.emplace_back(*value);
      } else if (name == "--test-threads") {
        threads_option = *value;
      } else if (name == "--repeat") {
        repeat_option = *value;
      } else if (name == "--shuffle-seed") {
        const auto seed = parse_whole<std::uint64_t>(*value, 0, static_cast<std::uint64_t>(-1));
        if (!seed) {
          return OptionsError{"--shuffle-seed must be a whole number from 0 to " +
                              std::to_string(static_cast<std::uint64_t>(-1)) + ", got: '" +
                              std::string(*value) + "'"};
        }
        options.shuffle = true;
        options.shuffle_seed = *seed;
      } else if (const auto bound = parse_seconds(*value)) {
        options.tool_timeout = *bound;
      } else {
        return OptionsError{"--tool-timeout must be a number of seconds (0 for no bound), got: '" +
                            std::string(*value) + "'"};
      }
    } else {
      return OptionsError{"unrecognized option: '" + std::string(arg) + "'"};
    }
  }

  if (threads_option) {
    if (auto error = set_count(options.threads, *threads_option, "--test-threads", kNoMost)) {
      return *error;
    }
  }
  if (repeat_option) {
    if (auto error = set_count(options.repeat, *repeat_option, "--repeat", kMaxRepeat)) {
      return *error;
    }
  }
  // The variables matter only to a run; --help and --list must work whatever they hold.
  if (options.help || options.list) return options;
  if (!threads_option && sources.threads.value) {
    const OptionVariable& v = sources.threads;
    if (auto error = set_count(options.threads, *v.value, v.name, kNoMost)) return *error;
  }
  if (!repeat_option && sources.repeat.value) {
    const OptionVariable& v = sources.repeat;
    if (auto error = set_count(options.repeat, *v.value, v.name, kMaxRepeat)) return *error;
  }
  return options;
}

bool is_selected(const Options& options, std::string_view name) {
  auto matches = [&](std::string_view pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  };
  bool selected = options.filters.empty();
  for (const auto& f : options.filters) selected = selected || matches(f);
  for (const auto& s : options.skips) selected = selected && !matches(s);
  return selected;
}

std::string usage(std::string_view program, std::string_view threads_variable,
                  std::string_view repeat_variable,
                  std::chrono::milliseconds default_tool_timeout) {
  const auto also = [](std::string_view variable) {
    return variable.empty() ? std::string() : "; also " + std::string(variable);
  };
  const std::string bound =
      default_tool_timeout.count() == 0 ? "none" : format_seconds(default_tool_timeout);
  return "Usage: " + std::string(program) +
         " [OPTIONS] [FILTER...]\n"
         "\n"
         "Runs the tests whose names contain a FILTER (every test without one).\n"
         "\n"
         "Options:\n"
         "      --exact              filters match whole test names only\n"
         "      --skip PATTERN       skip tests whose names contain PATTERN (repeatable)\n"
         "      --list               list the selected tests, one a line, and run nothing\n"
         "      --test-threads N     run at most N tests at once (default: the logical\n"
         "                           processors" +
         also(threads_variable) +
         ")\n"
         "      --repeat N           run the selection N times, each run afresh (default 1" +
         also(repeat_variable) +
         ")\n"
         "      --shuffle            run in a random order; its seed is printed first\n"
         "      --shuffle-seed S     run in the order drawn from seed S\n"
         "      --nocapture          print what tests write as they write it\n"
         "      --keep-sandboxes     keep the sandbox of every failed test\n"
         "      --tool-timeout SECS  kill a tool run after SECS seconds (default " +
         bound +
         ", 0: never)\n"
         "  -q, --quiet              one character per test\n"
         "  -h, --help               this text\n"
         "\n"
         "Exit status: 0 when every selected test passed, 101 otherwise.\n";
}

std::string format_seconds(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac;
}

}  // namespace harness
