// Option parsing: what each command line selects, and the one-line error of each bad one.
#include "harness/options.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "harness/text.hpp"

namespace harness {
namespace {

using std::chrono::milliseconds;

// Stands in for the process environment: the variables' values come in as arguments, so a
// SUITE_THREADS set on the machine cannot sway a test. Nullopt is a variable that is not set and
// "" one that is set to nothing. The default of 8 threads differs from the 1 of a bare
// OptionSources, so a count of 8 shows that the suite's default was used.
std::variant<Options, OptionsError> parse(std::vector<std::string_view> args,
                                          std::optional<std::string_view> threads_env = {},
                                          std::optional<std::string_view> repeat_env = {}) {
  OptionSources sources;
  sources.default_threads = 8;
  sources.default_tool_timeout = std::chrono::seconds{60};
  // The name travels with the value because an error cites it: "0" here gives "SUITE_THREADS must
  // be a whole number from 1, got: '0'".
  sources.threads = {"SUITE_THREADS", threads_env};
  sources.repeat = {"SUITE_REPEAT", repeat_env};
  return parse_options(args, sources);
}

// getline drops the newline, so a line's size is its width in bytes, and a newline that ends the
// text adds no empty line after it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// For command lines that must parse. An error is recorded with its message but does not end the
// test: default Options come back, so the caller's later checks and table rows still run.
Options options_of(const std::variant<Options, OptionsError>& parsed) {
  if (const auto* error = std::get_if<OptionsError>(&parsed)) ADD_FAILURE() << error->message;
  const auto* options = std::get_if<Options>(&parsed);
  return options != nullptr ? *options : Options{};
}

// Both counts follow one precedence: the option, then the variable, then the default. The two are
// settled apart from each other: with "--test-threads 2" and the variables "" and "3", the threads
// come from the option and the repeat from its variable, giving 2 and 3.
TEST(OptionsTest, CountsFromOptionEnvironmentOrDefault) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> threads_env, repeat_env;
    unsigned threads, repeat;
  };
  const Case cases[] = {
      {{}, {}, {}, 8, 1},
      {{"--test-threads", "1"}, {}, {}, 1, 1},
      {{"--test-threads=3", "--repeat=4"}, {}, {}, 3, 4},
      {{}, "2", "50", 2, 50},
      {{"--test-threads", "5", "--repeat", "7"}, "2", "50", 5, 7},       // the option wins
      {{"--test-threads", "4", "--repeat", "2"}, "junk", "junk", 4, 2},  // a bad variable unread
      {{"--repeat", "1000000"}, {}, {}, 8, 1000000},
      {{}, "", "", 8, 1},  // a variable set to nothing is no setting
      {{"--test-threads", "2"}, "", "3", 2, 3},
  };
  for (const auto& c : cases) {
    const Options o = options_of(parse(c.args, c.threads_env, c.repeat_env));
    EXPECT_EQ(o.threads, c.threads) << testing::PrintToString(c.args);
    EXPECT_EQ(o.repeat, c.repeat) << testing::PrintToString(c.args);
  }
  // With no default supplied the thread count is still 1, not 0. std::get throws if the parse
  // failed, which gtest reports as a failure.
  EXPECT_EQ(std::get<Options>(parse_options({}, OptionSources{})).threads, 1u);
}

// Filters may stand before, between and after the options, and both "--skip cache" and
// "--skip=chain" add to one list. The order of the command line is kept in both lists.
TEST(OptionsTest, ValuesAndFlags) {
  const Options o = options_of(
      parse({"hook_idle", "--exact", "--skip", "cache", "--skip=chain", "--list", "--nocapture",
             "--keep-sandboxes", "-q", "--tool-timeout", "0.25", "check"}));
  EXPECT_EQ(o.filters, (std::vector<std::string>{"hook_idle", "check"}));
  EXPECT_EQ(o.skips, (std::vector<std::string>{"cache", "chain"}));
  EXPECT_TRUE(o.exact && o.list && o.nocapture && o.keep_sandboxes);
  EXPECT_EQ(o.format, Format::terse);
  // The option counts seconds and the field milliseconds: 0.25 becomes 250.
  EXPECT_EQ(o.tool_timeout, milliseconds{250});
  EXPECT_FALSE(o.shuffle);

  const Options plain = options_of(parse({}));
  EXPECT_EQ(plain.tool_timeout, std::chrono::seconds{60}) << "the suite's default bound";
  EXPECT_FALSE(plain.keep_sandboxes || plain.nocapture || plain.shuffle || plain.shuffle_seed);
  EXPECT_TRUE(std::get<Options>(parse({"--help"})).help);
  EXPECT_TRUE(std::get<Options>(parse({"-h"})).help);

  const Options shuffled = options_of(parse({"--shuffle"}));
  EXPECT_TRUE(shuffled.shuffle);
  EXPECT_FALSE(shuffled.shuffle_seed) << "the runner draws it";
  // This is 2^64 - 1, the largest seed that fits 64 bits; one more is refused in
  // BadCommandLinesSayWhatIsWrong.
  const Options seeded = options_of(parse({"--shuffle-seed=18446744073709551615"}));
  EXPECT_TRUE(seeded.shuffle) << "a seed alone shuffles";
  EXPECT_EQ(seeded.shuffle_seed, std::uint64_t{18446744073709551615ULL});
}

// "-q" and "--format" set the same field, so whichever comes later decides: "-q --format pretty"
// is pretty, while "--format json -q" is terse.
TEST(OptionsTest, FormatColourAndJunit) {
  struct Case {
    std::vector<std::string_view> args;
    Format format;
    ColorChoice color;
  };
  const Case cases[] = {
      {{}, Format::pretty, ColorChoice::automatic},
      {{"-q"}, Format::terse, ColorChoice::automatic},
      {{"--quiet", "--color", "never"}, Format::terse, ColorChoice::never},
      {{"--format", "json", "--color=always"}, Format::json, ColorChoice::always},
      {{"--format=terse", "--color=auto"}, Format::terse, ColorChoice::automatic},
      {{"-q", "--format", "pretty"}, Format::pretty, ColorChoice::automatic},  // the last wins
      {{"--format", "json", "-q"}, Format::terse, ColorChoice::automatic},
  };
  for (const auto& c : cases) {
    const Options o = options_of(parse(c.args));
    EXPECT_EQ(o.format, c.format) << testing::PrintToString(c.args);
    EXPECT_EQ(o.color, c.color) << testing::PrintToString(c.args);
    EXPECT_FALSE(o.junit);
  }
  // The path is one argument, so its space needs no care here. A lone "-" is kept as the value,
  // not taken for an option.
  EXPECT_EQ(options_of(parse({"--junit", "out dir/r.xml"})).junit, "out dir/r.xml");
  EXPECT_EQ(options_of(parse({"--junit=-"})).junit, "-");
}

// Only the first "--" is dropped. What follows becomes filters word for word, a second "--"
// included, so "-q" after it leaves the format pretty.
TEST(OptionsTest, DoubleDashEndsTheOptions) {
  const Options o = options_of(parse({"idle", "--", "--exact", "-q", "--", "-"}));
  EXPECT_EQ(o.filters, (std::vector<std::string>{"idle", "--exact", "-q", "--", "-"}));
  EXPECT_FALSE(o.exact);
  EXPECT_EQ(o.format, Format::pretty);
  EXPECT_TRUE(options_of(parse({"--"})).filters.empty());
  // A value is taken before "--" counts: "--skip --" skips names containing "--".
  EXPECT_EQ(options_of(parse({"--skip", "--", "x"})).skips, (std::vector<std::string>{"--"}));
}

// A fraction of a millisecond rounds up: 0.0015 s gives 2 ms, while 0.001 s is exact and stays 1.
// Rounding down would turn 0.0004 into 0, which means no bound at all.
TEST(OptionsTest, ToolTimeoutIsABoundToTheMillisecond) {
  struct Case {
    std::string_view text;
    milliseconds bound;
  };
  // Digits may be missing on one side of the point (".5", "2.") but not on both. The last row is
  // the largest bound taken, 10^9 seconds or 10^12 milliseconds; 1000000001 is refused below.
  const Case cases[] = {
      {"0", milliseconds{0}},      {"0.000", milliseconds{0}},
      {"0.0004", milliseconds{1}}, {"0.0000000001", milliseconds{1}},
      {"0.0015", milliseconds{2}}, {"0.001", milliseconds{1}},
      {"5", milliseconds{5000}},   {".5", milliseconds{500}},
      {"2.", milliseconds{2000}},  {"1000000000", milliseconds{1'000'000'000'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(options_of(parse({"--tool-timeout", c.text})).tool_timeout, c.bound) << c.text;
  }
}

// Messages are compared whole, so a change of wording in the parser must be made here too.
TEST(OptionsTest, BadCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> threads_env, repeat_env;
    std::string message;
  };
  // These prefixes end inside the open quote; a row adds the value and the closing quote, as in
  // threads + "4x'".
  const std::string threads = "--test-threads must be a whole number from 1, got: '";
  const std::string repeat = "--repeat must be a whole number from 1 to 1000000, got: '";
  const std::string timeout = "--tool-timeout must be a number of seconds (0 for no bound), got: '";
  // The rows hold only views of this string and the next, so both must be declared before the
  // table and outlive it.
  const std::string huge = "1" + std::string(400, '0');  // beyond a double's range
  // 5002 bytes with its dashes. The message shows the first kShownNameBytes, dashes included, and
  // counts the rest: 906 left over means 4096 shown.
  const std::string long_option = "--" + std::string(5000, 'y');
  // An empty value and a missing one are different errors: "--test-threads" with "" is a bad
  // number, without an argument it "requires a value". "-q=1" is unknown as a whole, since "="
  // splits off a value only after a long option. Valid UTF-8 is shown unchanged, stray bytes as
  // \xNN. The literal "x\x9B" "2J" is in two pieces because a hex escape takes in the hex digits
  // after it, and the 2 would join it.
  const Case cases[] = {
      {{"--test-threads", "0"}, {}, {}, threads + "0'"},
      {{"--test-threads=-2"}, {}, {}, threads + "-2'"},
      {{"--test-threads", "4x"}, {}, {}, threads + "4x'"},
      {{"--test-threads", ""}, {}, {}, threads + "'"},
      {{"--test-threads"}, {}, {}, "option '--test-threads' requires a value"},
      {{}, "0", {}, "SUITE_THREADS must be a whole number from 1, got: '0'"},
      {{}, " 3", {}, "SUITE_THREADS must be a whole number from 1, got: ' 3'"},
      {{"--repeat", "0"}, {}, {}, repeat + "0'"},
      {{"--repeat", "1000001"}, {}, {}, repeat + "1000001'"},
      {{"--repeat", "+3"}, {}, {}, repeat + "+3'"},
      {{}, {}, "many", "SUITE_REPEAT must be a whole number from 1 to 1000000, got: 'many'"},
      {{"--shuffle-seed", "-1"},
       {},
       {},
       "--shuffle-seed must be a whole number from 0 to 18446744073709551615, got: '-1'"},
      {{"--shuffle-seed", "18446744073709551616"},
       {},
       {},
       "--shuffle-seed must be a whole number from 0 to 18446744073709551615, got: "
       "'18446744073709551616'"},
      {{"--tool-timeout", "-1"}, {}, {}, timeout + "-1'"},
      {{"--tool-timeout", "nan"}, {}, {}, timeout + "nan'"},
      {{"--tool-timeout", "inf"}, {}, {}, timeout + "inf'"},
      {{"--tool-timeout", "1e-3"}, {}, {}, timeout + "1e-3'"},
      {{"--tool-timeout", "1.2.3"}, {}, {}, timeout + "1.2.3'"},
      {{"--tool-timeout", "."}, {}, {}, timeout + ".'"},
      {{"--tool-timeout", "1000000001"}, {}, {}, timeout + "1000000001'"},
      {{"--tool-timeout", huge}, {}, {}, timeout + huge + "'"},
      {{"--frobnicate"}, {}, {}, "unrecognized option: '--frobnicate'"},
      {{"-x"}, {}, {}, "unrecognized option: '-x'"},
      {{"--list=yes"}, {}, {}, "option '--list' takes no value"},
      {{"--shuffle=1"}, {}, {}, "option '--shuffle' takes no value"},
      {{"-q=1"}, {}, {}, "unrecognized option: '-q=1'"},
      {{"--format", "xml"}, {}, {}, "--format must be one of pretty, terse, json, got: 'xml'"},
      {{"--format=Pretty"}, {}, {}, "--format must be one of pretty, terse, json, got: 'Pretty'"},
      {{"--color=sometimes"},
       {},
       {},
       "--color must be one of auto, always, never, got: 'sometimes'"},
      {{"--color"}, {}, {}, "option '--color' requires a value"},
      {{"--junit"}, {}, {}, "option '--junit' requires a value"},
      {{"--junit="}, {}, {}, "--junit must be a path, got: ''"},
      // What the command line gave shows escaped: a control character or a byte that is no UTF-8
      // never reaches the terminal as it is, and a long one is cut.
      {{"--\x1B]0;pwned\x07"}, {}, {}, "unrecognized option: '--\\x1B]0;pwned\\x07'"},
      {{"--x\ntest result: ok"}, {}, {}, "unrecognized option: '--x\\ntest result: ok'"},
      {{"--\xFF\xC3"}, {}, {}, "unrecognized option: '--\\xFF\\xC3'"},
      {{"--\xC3\xA9t\xC3\xA9"}, {}, {}, "unrecognized option: '--\xC3\xA9t\xC3\xA9'"},
      {{"--format",
        "x\x9B"
        "2J"},
       {},
       {},
       "--format must be one of pretty, terse, json, got: 'x\\x9B2J'"},
      {{"--list=\r"}, {}, {}, "option '--list' takes no value"},
      {{long_option},
       {},
       {},
       "unrecognized option: '--" + std::string(kShownNameBytes - 2, 'y') +
           "... (906 more bytes)'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args, c.threads_env, c.repeat_env);
    // ASSERT, not EXPECT: std::get on the next line would throw if the line had parsed. The
    // expected message tells which row it was.
    ASSERT_TRUE(std::holds_alternative<OptionsError>(parsed)) << c.message;
    EXPECT_EQ(std::get<OptionsError>(parsed).message, c.message);
  }
}

// Both variables are bad here, "many" and "0", and each would be an error in a run that needs the
// counts.
TEST(OptionsTest, BadVariablesDoNotStopHelpOrList) {
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"--help"}, {"--list"}}) {
    EXPECT_TRUE(std::holds_alternative<Options>(parse(args, "many", "0")))
        << testing::PrintToString(args);
  }
  // A bad option still does: the command line itself is wrong.
  EXPECT_TRUE(std::holds_alternative<OptionsError>(parse({"--list", "--repeat", "0"})));
}

// Without filters a name is selected; with several, one match is enough. A skip beats a filter:
// "hook --skip check" leaves out hook_check_clears_idle_ready though "hook" matches. "--exact"
// governs skips too, so skipping "hook_idle" then spares the longer name.
TEST(OptionsTest, SelectionBySubstringExactAndSkip) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view name;
    bool selected;
  };
  const Case cases[] = {
      {{}, "hook_idle_sets_idle_ready", true},
      {{"idle"}, "hook_idle_sets_idle_ready", true},
      {{"idle"}, "session_cache_populated_on_lookup", false},
      {{"cache", "chain"}, "full_hook_chain_deliver_check_idle", true},
      {{"--exact", "hook_idle"}, "hook_idle_sets_idle_ready", false},
      {{"--exact", "hook_idle_sets_idle_ready"}, "hook_idle_sets_idle_ready", true},
      {{"--skip", "idle"}, "hook_idle_sets_idle_ready", false},
      {{"--skip", "idle"}, "session_cache_populated_on_lookup", true},
      {{"hook", "--skip", "check"}, "hook_check_clears_idle_ready", false},
      {{"--exact", "--skip", "hook_idle"}, "hook_idle_sets_idle_ready", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_selected(options_of(parse(c.args)), c.name), c.selected)
        << c.name << " " << testing::PrintToString(c.args);
  }
}

// Trailing zeros go, and the point with them when nothing follows it, while zeros inside the
// fraction stay: 60010 ms is "60.01".
TEST(OptionsTest, SecondsAsWritten) {
  EXPECT_EQ(format_seconds(std::chrono::seconds{60}), "60");
  EXPECT_EQ(format_seconds(milliseconds{500}), "0.5");
  EXPECT_EQ(format_seconds(milliseconds{1250}), "1.25");
  EXPECT_EQ(format_seconds(milliseconds{1}), "0.001");
  EXPECT_EQ(format_seconds(milliseconds{60010}), "60.01");
}

// The usage text with its wrapped lines joined, so that a phrase is found wherever it wraps.
std::string unwrapped(const std::string& text) {
  // Only a newline followed by spaces is joined. One before unindented text stays, which the check
  // of the "Usage:" line and its newline relies on.
  return std::regex_replace(text, std::regex("\n +"), " ");
}

TEST(OptionsTest, UsageNamesTheSuiteAndItsVariables) {
  const std::string text =
      unwrapped(usage("my_suite", "MY_THREADS", "MY_REPEAT", milliseconds{1500}));
  EXPECT_TRUE(text.starts_with("Usage: my_suite [OPTIONS] [FILTER...]\n")) << text;
  for (const char* part :
       {"; also MY_THREADS", "; also MY_REPEAT", "(default 1.5, 0: never)", "--shuffle-seed S",
        "--keep-sandboxes", "-q, --quiet", "--junit PATH", "after -- is a FILTER"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // An empty variable name drops its "; also" note, and a bound of zero reads "none" rather than
  // "0".
  const std::string bare = unwrapped(usage("other", "", "", milliseconds{0}));
  EXPECT_EQ(bare.find("; also"), std::string::npos) << bare;
  EXPECT_NE(bare.find("(default none, 0: never)"), std::string::npos) << bare;
  // The raw text is measured, since joining would hide the line breaks. The long variable name
  // tests that wrapping allows for names of the suite's choosing.
  for (const auto& line : lines_of(usage("other", "LONG_VARIABLE_NAME", "", milliseconds{0}))) {
    EXPECT_LE(line.size(), 79u) << line;
  }
}

}  // namespace
}  // namespace harness
