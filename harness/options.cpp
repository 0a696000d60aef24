// Command-line parsing for the runner.  The table of options below is the one place an option is
// named: parsing looks options up in it and usage() prints it.  Every value is checked whole: "4x"
// is not a thread count.
//
// Divisions: reading values (whole numbers, seconds, choices); the table; the parse of one
// argument; the counts, which come from an option or else from the suite's variable; usage.
#include "harness/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace harness {
namespace {

// --- Values ---------------------------------------------------------------------------------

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

// Sets `target` to the choice named `value`, one of `names` (in the order of the enum).
template <class Enum, std::size_t N>
std::optional<OptionsError> set_choice(Enum& target, std::string_view value,
                                       std::string_view option,
                                       const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (value == names[i]) {
      target = static_cast<Enum>(i);
      return std::nullopt;
    }
  }
  std::string choices;
  for (std::size_t i = 0; i < N; ++i) (choices += i == 0 ? "" : ", ") += names[i];
  return OptionsError{std::string(option) + " must be one of " + choices + ", got: '" +
                      std::string(value) + "'"};
}

constexpr std::string_view kFormats[] = {"pretty", "terse", "json"};
constexpr std::string_view kColors[] = {"auto", "always", "never"};

// --- The table ------------------------------------------------------------------------------

// What the arguments have given so far.  The counts wait for the end: the variable that stands
// in for one is read only when the command line leaves it unset.
struct Parse {
  Options options;
  std::optional<std::string_view> threads, repeat;
};

using Apply = std::optional<OptionsError> (*)(Parse& parse, std::string_view value);

struct OptionSpec {
  std::string_view name;        // "--skip"
  std::string_view short_name;  // "-q", or "" for none
  std::string_view value_name;  // "PATTERN" for an option that takes a value, "" for a flag
  std::string_view help;        // usage() fills in {threads}, {repeat} and {bound}
  Apply apply;
};

using None = std::optional<OptionsError>;

const OptionSpec kOptions[] = {
    {"--exact", "", "", "filters and skips match whole test names only",
     [](Parse& p, std::string_view) -> None {
       p.options.exact = true;
       return None{};
     }},
    {"--skip", "", "PATTERN", "skip tests whose names contain PATTERN (repeatable)",
     [](Parse& p, std::string_view v) -> None {
       p.options.skips.emplace_back(v);
       return None{};
     }},
    {"--list", "", "", "list the selected tests, one a line, and run nothing",
     [](Parse& p, std::string_view) -> None {
       p.options.list = true;
       return None{};
     }},
    {"--test-threads", "", "N",
     "run at most N tests at once (default: the logical processors{threads})",
     [](Parse& p, std::string_view v) -> None {
       p.threads = v;
       return None{};
     }},
    {"--repeat", "", "N", "run the selection N times, each run afresh (default 1{repeat})",
     [](Parse& p, std::string_view v) -> None {
       p.repeat = v;
       return None{};
     }},
    {"--shuffle", "", "", "run in a random order; its seed is printed first",
     [](Parse& p, std::string_view) -> None {
       p.options.shuffle = true;
       return None{};
     }},
    {"--shuffle-seed", "", "S", "run in the order drawn from seed S",
     [](Parse& p, std::string_view v) -> None {
       constexpr auto kMost = static_cast<std::uint64_t>(-1);
       const auto seed = parse_whole<std::uint64_t>(v, 0, kMost);
       if (!seed) {
         return OptionsError{"--shuffle-seed must be a whole number from 0 to " +
                             std::to_string(kMost) + ", got: '" + std::string(v) + "'"};
       }
       p.options.shuffle = true;
       p.options.shuffle_seed = *seed;
       return None{};
     }},
    {"--nocapture", "", "", "print what tests write as they write it",
     [](Parse& p, std::string_view) -> None {
       p.options.nocapture = true;
       return None{};
     }},
    {"--keep-sandboxes", "", "", "keep the sandbox of every failed test",
     [](Parse& p, std::string_view) -> None {
       p.options.keep_sandboxes = true;
       return None{};
     }},
    {"--tool-timeout", "", "SECS", "kill a tool run after SECS seconds (default {bound}, 0: never)",
     [](Parse& p, std::string_view v) -> None {
       const auto bound = parse_seconds(v);
       if (!bound) {
         return OptionsError{"--tool-timeout must be a number of seconds (0 for no bound), got: '" +
                             std::string(v) + "'"};
       }
       p.options.tool_timeout = *bound;
       return None{};
     }},
    {"--format", "", "FMT",
     "pretty (a line per test, the default), terse (a character per test) or json (a JSON "
     "event per line)",
     [](Parse& p, std::string_view v) {
       return set_choice(p.options.format, v, "--format", kFormats);
     }},
    {"--quiet", "-q", "", "one character per test: --format terse",
     [](Parse& p, std::string_view) -> None {
       p.options.format = Format::terse;
       return None{};
     }},
    {"--color", "", "WHEN",
     "colour the report: auto (the default: on a terminal; NO_COLOR, CLICOLOR_FORCE and "
     "TERM=dumb as docs/runner.md says), always or never",
     [](Parse& p, std::string_view v) {
       return set_choice(p.options.color, v, "--color", kColors);
     }},
    {"--junit", "", "PATH", "also write a JUnit XML report of the run to PATH",
     [](Parse& p, std::string_view v) -> None {
       if (v.empty()) return OptionsError{"--junit must be a path, got: ''"};
       p.options.junit = std::string(v);
       return None{};
     }},
    {"--help", "-h", "", "this text",
     [](Parse& p, std::string_view) -> None {
       p.options.help = true;
       return None{};
     }},
};

const OptionSpec* find_option(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (name == spec.name || (!spec.short_name.empty() && name == spec.short_name)) return &spec;
  }
  return nullptr;
}

// --- One argument ---------------------------------------------------------------------------

// Takes the argument at `i`, and its value where it is an option that takes one as the next
// argument, moving `i` past what it took.
std::optional<OptionsError> parse_option(const std::vector<std::string_view>& args, std::size_t& i,
                                         Parse& parse) {
  const std::string_view arg = args[i];
  // Options that take a value accept it as the next argument or after '='.
  std::string_view name = arg;
  std::optional<std::string_view> value;
  if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
  }
  const OptionSpec* spec = find_option(name);
  if (spec == nullptr) return OptionsError{"unrecognized option: '" + std::string(arg) + "'"};
  if (spec->value_name.empty()) {
    if (value) return OptionsError{"option '" + std::string(name) + "' takes no value"};
    return spec->apply(parse, {});
  }
  if (!value) {
    if (i + 1 == args.size()) {
      return OptionsError{"option '" + std::string(name) + "' requires a value"};
    }
    value = args[++i];
  }
  return spec->apply(parse, *value);
}

// --- The counts -----------------------------------------------------------------------------

// A variable counts only when it holds something: "VAR=" in a script means no setting.
std::optional<std::string_view> value_of(const OptionVariable& variable) {
  if (!variable.value || variable.value->empty()) return std::nullopt;
  return variable.value;
}

std::optional<OptionsError> set_counts(const Parse& parse, const OptionSources& sources,
                                       Options& options) {
  if (parse.threads) {
    if (auto error = set_count(options.threads, *parse.threads, "--test-threads", kNoMost)) {
      return error;
    }
  }
  if (parse.repeat) {
    if (auto error = set_count(options.repeat, *parse.repeat, "--repeat", kMaxRepeat)) {
      return error;
    }
  }
  // The variables matter only to a run; --help and --list must work whatever they hold.
  if (options.help || options.list) return std::nullopt;
  if (const auto v = value_of(sources.threads); v && !parse.threads) {
    if (auto error = set_count(options.threads, *v, sources.threads.name, kNoMost)) return error;
  }
  if (const auto v = value_of(sources.repeat); v && !parse.repeat) {
    if (auto error = set_count(options.repeat, *v, sources.repeat.name, kMaxRepeat)) return error;
  }
  return std::nullopt;
}

// --- Usage ----------------------------------------------------------------------------------

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `text` cut at blanks into lines of at most `width` columns, every line after the first
// indented by `indent` columns.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width) {
  std::string out;
  std::size_t column = indent;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (column > indent && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

std::variant<Options, OptionsError> parse_options(const std::vector<std::string_view>& args,
                                                  const OptionSources& sources) {
  Parse parse;
  parse.options.threads = sources.default_threads == 0 ? 1 : sources.default_threads;
  parse.options.tool_timeout = sources.default_tool_timeout;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      parse.options.filters.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (auto error = parse_option(args, i, parse)) {
      return *error;
    }
  }
  if (auto error = set_counts(parse, sources, parse.options)) return *error;
  return parse.options;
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
  constexpr std::size_t kHelpColumn = 27, kWidth = 79;
  const auto also = [](std::string_view variable) {
    return variable.empty() ? std::string() : "; also " + std::string(variable);
  };
  std::string text = "Usage: " + std::string(program) +
                     " [OPTIONS] [FILTER...]\n"
                     "\n"
                     "Runs the tests whose names contain a FILTER (every test without one).\n"
                     "\n"
                     "Options:\n";
  for (const auto& spec : kOptions) {
    std::string left =
        spec.short_name.empty() ? "      " : "  " + std::string(spec.short_name) + ", ";
    left += spec.name;
    if (!spec.value_name.empty()) left += " " + std::string(spec.value_name);
    left += left.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - left.size(), ' ')
                                           : "\n" + std::string(kHelpColumn, ' ');
    std::string help(spec.help);
    replace_all(help, "{threads}", also(threads_variable));
    replace_all(help, "{repeat}", also(repeat_variable));
    replace_all(help, "{bound}",
                default_tool_timeout.count() == 0 ? "none" : format_seconds(default_tool_timeout));
    text += left + wrap(help, kHelpColumn, kWidth) + "\n";
  }
  return text +
         "\n"
         "Every argument after -- is a FILTER, even one that starts with '-'.\n"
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
