// Option parsing: what each command line selects, and the one-line error of each bad one.
#include "harness/options.hpp"

#include <gtest/gtest.h>

namespace harness {
namespace {

// Feeds the variable's text in as an argument, so a case never touches the real process
// environment. `std::nullopt` stands for a variable that is not set, which differs from one set to
// bad text such as "0".
std::variant<Options, OptionsError> parse(std::vector<std::string_view> args,
                                          std::optional<std::string_view> env = std::nullopt) {
  return parse_options(args, env, 8);
}

// Each row pins one step of the precedence: the option beats the variable, and the variable beats
// the fallback count. With "5" on the command line and "2" in the variable, the result is 5.
TEST(OptionsTest, ThreadCountFromOptionEnvironmentOrDefault) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> env;
    unsigned threads;
  };
  const Case cases[] = {
      {{}, std::nullopt, 8},
      {{"--test-threads", "1"}, std::nullopt, 1},
      {{"--test-threads=3"}, std::nullopt, 3},
      {{}, "2", 2},
      {{"--test-threads", "5"}, "2", 5},     // the option wins
      {{"--test-threads", "4"}, "junk", 4},  // and a bad variable is then never read
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args, c.env);
    // The streamed message is evaluated only on failure, so `std::get<OptionsError>` cannot throw
    // when parsing succeeded. A failed ASSERT also leaves the test at once, before the next line
    // could ask for an `Options` that is not there.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<OptionsError>(parsed).message;
    EXPECT_EQ(std::get<Options>(parsed).threads, c.threads);
  }
  EXPECT_EQ(std::get<Options>(parse_options({}, std::nullopt, 0)).threads, 1u);
}

TEST(OptionsTest, ValuesAndFlags) {
  // Filters stand both before and after the options, and `--skip` appears in both its spellings,
  // with a separate value and with "=".
  const auto parsed = parse({"hook_idle", "--exact", "--skip", "cache", "--skip=chain", "--list",
                             "--nocapture", "-q", "--tool-timeout", "0.25", "check"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.filters, (std::vector<std::string>{"hook_idle", "check"}));
  EXPECT_EQ(o.skips, (std::vector<std::string>{"cache", "chain"}));
  EXPECT_TRUE(o.exact && o.list && o.nocapture && o.quiet);
  // 0.25 s times 1000 gives 250 ms, so fractions of a second must survive parsing.
  EXPECT_EQ(o.tool_timeout, std::chrono::milliseconds{250});
  EXPECT_EQ(std::get<Options>(parse({})).tool_timeout, std::chrono::seconds{60});
  // Zero is accepted as a value of its own, meaning no bound, while "-1" is refused in the next
  // test.
  EXPECT_EQ(std::get<Options>(parse({"--tool-timeout=0"})).tool_timeout.count(), 0);
  EXPECT_TRUE(std::get<Options>(parse({"--help"})).help);
  EXPECT_TRUE(std::get<Options>(parse({"-h"})).help);
}

// Messages are compared whole, so any rewording has to be repeated here. "-1" after
// `--tool-timeout` must be taken as its value, not as an unknown option, and "nan" needs refusing
// even though common number parsers accept it. A bad variable is reported under its own name.
TEST(OptionsTest, BadCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> env;
    std::string message;
  };
  const Case cases[] = {
      {{"--test-threads", "0"},
       std::nullopt,
       "--test-threads must be a whole number from 1, got: '0'"},
      {{"--test-threads=-2"},
       std::nullopt,
       "--test-threads must be a whole number from 1, got: '-2'"},
      {{"--test-threads", "4x"},
       std::nullopt,
       "--test-threads must be a whole number from 1, got: '4x'"},
      {{"--test-threads", ""},
       std::nullopt,
       "--test-threads must be a whole number from 1, got: ''"},
      {{"--test-threads"}, std::nullopt, "option '--test-threads' requires a value"},
      {{}, "0", "HOOK_CHAIN_TEST_THREADS must be a whole number from 1, got: '0'"},
      {{}, " 3", "HOOK_CHAIN_TEST_THREADS must be a whole number from 1, got: ' 3'"},
      {{"--tool-timeout", "-1"},
       std::nullopt,
       "--tool-timeout must be a number of seconds (0 for no bound), got: '-1'"},
      {{"--tool-timeout", "nan"},
       std::nullopt,
       "--tool-timeout must be a number of seconds (0 for no bound), got: 'nan'"},
      {{"--frobnicate"}, std::nullopt, "unrecognized option: '--frobnicate'"},
      {{"-x"}, std::nullopt, "unrecognized option: '-x'"},
      {{"--list=yes"}, std::nullopt, "option '--list' takes no value"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<OptionsError>(parsed)) << c.message;
    EXPECT_EQ(std::get<OptionsError>(parsed).message, c.message);
  }
}

// No filter selects everything, several filters need only one match, and a skip overrides a
// matching filter. `--exact` governs skips too: "hook_idle" is not the whole of
// "hook_idle_sets_idle_ready", so that test stays selected.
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
    const auto parsed = parse(c.args);
    // The arguments are printed as well because several rows share a test name.
    EXPECT_EQ(is_selected(std::get<Options>(parsed), c.name), c.selected)
        << c.name << " " << testing::PrintToString(c.args);
  }
}

// Trailing zeros are dropped, and the point goes with them when no fraction is left: 1250 ms is 1
// s and 250 ms, written "1.25", not "1.250".
TEST(OptionsTest, SecondsAsWritten) {
  EXPECT_EQ(format_seconds(std::chrono::seconds{60}), "60");
  EXPECT_EQ(format_seconds(std::chrono::milliseconds{500}), "0.5");
  EXPECT_EQ(format_seconds(std::chrono::milliseconds{1250}), "1.25");
}

}  // namespace
}  // namespace harness
