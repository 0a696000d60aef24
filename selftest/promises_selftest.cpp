// promises_selftest: proves that each test of hook_chain_promises catches the fault it is for.
// Each case runs the promises suite built against kiv_promise_faulty with one KIV_PROMISE_FAULT,
// filtered to the tests of the promise that fault breaks: every one of them must fail, every run,
// and its report must begin with the line naming that promise.  The same fault must leave the
// seven hook_chain tests passing (the stand-in keeps every scenario of the plain contract), and
// the promises suite built for the reference kiv must pass every test.
//
// Each case prints the line its report gives after the promise's title (what the host would
// see), so that a run of this test shows what every fault looks like.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_paths.hpp"
#include "harness/tempdir.hpp"
#include "suite_output.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrokenPrefix = "broken promise: ";

struct Case {
  std::string fault;  // KIV_PROMISE_FAULT
  std::string promise;
  std::vector<std::string> tests;  // the promise's tests, each of which must fail
  std::vector<std::pair<std::string, std::string>> env = {};
  // Tests of the promise whose every case needs what this system cannot set up (a symbolic link
  // under Wine): they pass, and say what they left out.
  std::vector<std::string> left_out_here = {};
  // Why this system's build cannot show the fault; empty where it can.
  std::string not_here = {};
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.fault;
}

// The promises' tests, by title, as the promises suite names them.
const std::vector<std::string> kOutput = {"output_is_one_hook_document"};
const std::vector<std::string> kNoForgery = {"output_body_cannot_pass_for_a_message"};
const std::vector<std::string> kOnlyItsAgent = {"messages_reach_only_their_agent"};
const std::vector<std::string> kPerchesAlone = {"hooks_leave_other_perches_alone"};
const std::vector<std::string> kReregistered = {"reregistered_agent_found_after_rewrite",
                                                "reregistered_agent_found_after_new_perch"};
const std::vector<std::string> kBesideDeliver = {"deliver_beside_hook_check_loses_nothing"};
const std::vector<std::string> kKilledCheck = {"killed_hook_check_loses_nothing"};
const std::vector<std::string> kKilledDeliver = {"killed_deliver_loses_nothing"};
const std::vector<std::string> kQuick = {"hooks_quick_among_1_agent",
                                         "hooks_quick_among_1000_agents"};
const std::vector<std::string> kLocked = {"locked_spool_does_not_hold_prompt"};
const std::vector<std::string> kBadEntry = {"bad_inbox_entries_cost_only_themselves",
                                            "bad_spool_costs_only_itself",
                                            "broken_neighbour_costs_only_itself"};
const std::vector<std::string> kHostileIds = {"hostile_ids_stay_inside_data_root",
                                              "linked_perch_never_written_through"};
const std::vector<std::string> kExactBodies = {"bodies_shown_whole_and_exact"};
const std::vector<std::string> kEmptyBody = {"empty_body_refused_or_shown"};
const std::vector<std::string> kOddDocuments = {"odd_host_documents_lose_nothing"};

// A kill fault's gap is most of its run, so a few kills land in it every time.
const std::pair<std::string, std::string> kFewKills = {"HOOK_CHAIN_PROMISES_KILLS", "20"};
// The least bound, set outright: a sanitizer build's empty program starts slowly enough that a
// hundred times it would let a half-second hook pass.
const std::pair<std::string, std::string> kLeastBudget = {"HOOK_CHAIN_PROMISES_HOOK_BUDGET_MS",
                                                          "250"};

std::vector<Case> cases() {
  const std::string parse = "output the host can parse";
  const std::string only = "each message reaches only its agent";
  const std::string found = "a re-registered agent is found";
  const std::string beside = "nothing lost beside a deliver";
  const std::string killed = "nothing lost when a run is killed";
  const std::string held = "a hook that does not hold the prompt";
  const std::string bad = "one bad entry costs only itself";
  const std::string root = "nothing outside the data root";
  const std::string exact = "bodies whole and exact";
  const std::string any = "any host document";
  return {
      {"check-unescaped-quotes", parse, kOutput},
      {"check-cut-brace", parse, kOutput},
      {"check-plain-text", parse, kOutput},
      {"check-raw-bodies", parse, kNoForgery},
      {"check-shows-neighbours", only, kOnlyItsAgent},
      {"hooks-mark-neighbours", only, kPerchesAlone},
      {"check-stale-cache", found, kReregistered},
      {"check-marks-late-arrivals", beside, kBesideDeliver},
      {"check-lowers-flag-late", beside, kBesideDeliver},
      {"check-prints-late", killed, kKilledCheck, {kFewKills}},
      {"deliver-torn-write", killed, kKilledDeliver, {kFewKills}},
#ifdef _WIN32
      // Wine starts the empty program in some 70 ms, so the bound is seconds.
      {"hooks-slow", held, kQuick, {}, {}, "under an emulator a half-second hook is within bound"},
#else
      {"hooks-slow", held, kQuick, {kLeastBudget}},
#endif
      {"check-waits-for-lock", held, kLocked},
      {"check-stops-at-bad-entry", bad, kBadEntry},
#ifdef _WIN32
      {"deliver-by-path", root, {kHostileIds.front()}, {}, {kHostileIds.back()}},
#else
      {"deliver-by-path", root, kHostileIds},
#endif
      {"deliver-cuts-long-bodies", exact, kExactBodies},
      {"deliver-strips-marks", exact, kExactBodies},
      {"deliver-drops-empty", exact, kEmptyBody},
      {"check-crashes-on-odd-document", any, kOddDocuments},
      {"check-drops-on-odd-document", any, kOddDocuments},
  };
}

std::string label_of(std::string text) {
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}

std::vector<std::string> exact_filter(const std::vector<std::string>& tests) {
  std::vector<std::string> args = {"--exact"};
  args.insert(args.end(), tests.begin(), tests.end());
  return args;
}

// The run of `suite` with `env` on top of a private temp dir.
suite_output::SuiteRun run_suite(const fs::path& suite, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env) {
  auto tmp = harness::TempDir::create();
  if (!tmp.ok()) {
    suite_output::SuiteRun failed;
    failed.error = "no temp dir: " + tmp.error().description;
    return failed;
  }
  auto all = suite_output::temp_dir_env(tmp.value().path());
  all.insert(all.end(), env.begin(), env.end());
  return suite_output::run(suite, std::move(args), std::move(all));
}

// The line after "broken promise: <title>" in a report: the first thing it says of the tool.
std::string what_the_host_sees(const std::vector<std::string>& lines, std::size_t title_at) {
  return title_at + 1 < lines.size() ? lines[title_at + 1] : std::string{};
}

// The tests of `c` that this system cannot set up pass, each naming what it left out in a
// warning of the run, which a passing test shows too.
void expect_left_out(const Case& c, std::vector<std::pair<std::string, std::string>> env) {
  const suite_output::SuiteRun run =
      run_suite(kFaultyPromisesSuite, exact_filter(c.left_out_here), std::move(env));
  ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("warning: left out here: "), std::string::npos) << run.err;
}

class PromisesSelfTest : public testing::TestWithParam<Case> {};

TEST_P(PromisesSelfTest, EachTestOfThePromiseFailsNamingIt) {
  const Case& c = GetParam();
  if (!c.not_here.empty()) GTEST_SKIP() << c.not_here;
  const std::vector<std::string> listed = suite_output::listed_tests(kFaultyPromisesSuite);
  for (const std::string& test : c.tests) {
    ASSERT_NE(std::find(listed.begin(), listed.end(), test), listed.end())
        << test << " is expected to fail, but the promises suite has no such test";
  }
  auto env = c.env;
  env.emplace_back("KIV_PROMISE_FAULT", c.fault);
  const suite_output::SuiteRun run = run_suite(kFaultyPromisesSuite, exact_filter(c.tests), env);
  ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
  SCOPED_TRACE("suite output:\n" + run.out + "\nsuite stderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 101);

  const std::string title_line = std::string(kBrokenPrefix) + c.promise;
  for (const std::string& test : c.tests) {
    EXPECT_EQ(suite_output::result_of(run.out, test), "FAILED") << test;
    const std::optional<std::string> section = suite_output::section_of(run.out, test);
    ASSERT_TRUE(section) << "no failure report for " << test;
    const std::vector<std::string> lines = suite_output::lines_of(*section);
    const auto title = std::find(lines.begin(), lines.end(), title_line);
    ASSERT_NE(title, lines.end()) << test << " does not report: " << title_line;
    for (const std::string& line : lines) {
      if (line.starts_with(kBrokenPrefix)) {
        EXPECT_EQ(line, title_line) << test;
      }
    }
    std::cout << c.fault << " / " << test << ": "
              << what_the_host_sees(lines, static_cast<std::size_t>(title - lines.begin())) << "\n";
  }
  if (!c.left_out_here.empty()) expect_left_out(c, env);
}

INSTANTIATE_TEST_SUITE_P(Faults, PromisesSelfTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return label_of(info.param.fault);
                         });

// No promise test goes unproven: each is caught failing by some fault above.
TEST(PromisesSelfTestCases, EveryPromiseTestHasItsFault) {
  std::vector<std::string> covered;
  for (const Case& c : cases()) {
    covered.insert(covered.end(), c.tests.begin(), c.tests.end());
    covered.insert(covered.end(), c.left_out_here.begin(), c.left_out_here.end());
  }
  for (const std::string& test : suite_output::listed_tests(kPromisesSuite)) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), test), covered.end())
        << test << " has no fault that it is shown to catch";
  }
}

// Every fault keeps the plain contract: the seven pass against it.
class SevenKeptTest : public testing::TestWithParam<Case> {};

TEST_P(SevenKeptTest, SevenPass) {
  const suite_output::SuiteRun run =
      run_suite(kFaultySuite, {}, {{"KIV_PROMISE_FAULT", GetParam().fault}});
  ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, SevenKeptTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return label_of(info.param.fault);
                         });

// The reference kiv keeps every promise.
TEST(PromisesReference, EveryTestPasses) {
  const std::vector<std::string> listed = suite_output::listed_tests(kPromisesSuite);
  const suite_output::SuiteRun run = run_suite(kPromisesSuite, {}, {});
  ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const std::string& test : listed) {
    EXPECT_EQ(suite_output::result_of(run.out, test), "ok") << test;
  }
}

// A bad value of the suite's own settings is refused before any test starts, in one line that
// says what is wrong, as a bad option is, not as a broken promise of the tool's; --list still
// lists.
TEST(PromisesSettings, ABadValueIsRefusedBeforeAnyTest) {
  const std::pair<std::string, std::string> bad[] = {
      {"HOOK_CHAIN_PROMISES_KILLS", "0"},
      {"HOOK_CHAIN_PROMISES_SEED", "x"},
      {"HOOK_CHAIN_PROMISES_HOOK_BUDGET_MS", "3600001"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    const suite_output::SuiteRun run = run_suite(kPromisesSuite, {}, {{name, value}});
    ASSERT_TRUE(run.error.empty()) << "suite run failed: " << run.error;
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(run.err.starts_with("error: " + name + " must be a whole number from 1 to "))
        << run.err;
    EXPECT_NE(run.err.find(", got: '" + value + "'"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const suite_output::SuiteRun list = run_suite(kPromisesSuite, {"--list"}, {{name, value}});
    EXPECT_EQ(list.exit_code, 0) << list.err;
  }
}

}  // namespace
