// Command-line parsing for the runner.  Every value is checked whole: "4x" is not a thread count.
#include "harness/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace harness {
namespace {

std::optional<unsigned> parse_thread_count(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value == 0) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  // Digits with at most one '.', nothing else: no sign, exponent, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return std::nullopt;
  }
  const double seconds = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(seconds) || seconds > 1e9) return std::nullopt;
  return std::chrono::milliseconds{static_cast<long long>(std::llround(seconds * 1000))};
}

}  // namespace

std::variant<Options, OptionsError> parse_options(const std::vector<std::string_view>& args,
                                                  std::optional<std::string_view> threads_env,
                                                  unsigned default_threads) {
  Options options;
  options.threads = default_threads == 0 ? 1 : default_threads;
  std::optional<std::string_view> threads_option;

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
    const bool takes_value =
        name == "--skip" || name == "--test-threads" || name == "--tool-timeout";
    if (inline_value && !takes_value) {
      return OptionsError{"option '" + std::string(name) + "' takes no value"};
    }

    if (name == "--exact") {
      options.exact = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "--nocapture") {
      options.nocapture = true;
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
    const auto n = parse_thread_count(*threads_option);
    if (!n) {
      return OptionsError{"--test-threads must be a whole number from 1, got: '" +
                          std::string(*threads_option) + "'"};
    }
    options.threads = *n;
  } else if (threads_env) {
    const auto n = parse_thread_count(*threads_env);
    if (!n) {
      return OptionsError{std::string(kThreadsVariable) + " must be a whole number from 1, got: '" +
                          std::string(*threads_env) + "'"};
    }
    options.threads = *n;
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

std::string usage(std::string_view program) {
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
         "                           processors; also " +
         std::string(kThreadsVariable) +
         ")\n"
         "      --nocapture          print what tests write as they write it\n"
         "      --tool-timeout SECS  kill a tool run after SECS seconds (default 60, 0: never)\n"
         "  -q, --quiet              one character per test\n"
         "  -h, --help               this text\n"
         "\n"
         "Exit status: 0 when every selected test passed, 101 otherwise.\n";
}

std::string format_seconds(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + ".";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return text + frac;
}

}  // namespace harness
