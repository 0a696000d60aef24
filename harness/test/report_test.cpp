// The reports of a run in every format, through the whole runner with small registries of fake
// tests: the JSON event stream (every line an object, the counts the console gives, nothing else on
// stdout), the JUnit file (counts, a testcase per run, flaky marks, text that is valid XML whatever
// a test printed, written whole or not at all, and complete when the suite is interrupted), colour
// (only the verdicts, flaky and warnings, and only where asked for) and warnings, which start on a
// line of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "build_paths.hpp"
#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/runner.hpp"
#include "harness/tempdir.hpp"
#include "harness/test/test_processes.hpp"
#include "harness/warn.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The fake tests.  Each run of `flaky_test` fails on its second and third runs, counted by the
// one counter the test functions share, reset before every runner run.
std::atomic<int> flaky_runs{0};

// The logged line shows where a passing test's output goes: into system-out in the JUnit file,
// onto stderr with --nocapture, and nowhere in the JSON events, whose "ok" has no stdout member.
void passes() {
  log("all well");
}
// The report has two lines on purpose: the JUnit test expects only the first as the failure's
// message attribute, and the log line plus both report lines as its text.
void fails() {
  log("about to fail");
  fail("fails on purpose\nsecond line of the report");
}
// With --repeat 4 the runs go ok, failed, failed, ok, which is the "2 of 4" the tests look for.
// The JSON test expects the failures under the names #2 and #3, so it relies on the repeats of one
// test running in order. The counter is atomic because tests run on several threads.
void flaky_test() {
  const int run = ++flaky_runs;
  check(run != 2 && run != 3, "flaky failed on run {}", std::to_string(run));
}
void warns() {
  warn("a warning from inside a test");
}
// What a hostile tool might have made a test print: escape sequences, other control characters,
// invalid UTF-8, XML's own markup, and the two characters XML cannot hold.
void prints_hostile_bytes() {
  // The NUL is appended as a string of its own, since a NUL inside a literal would end the
  // conversion from a C string there and drop the rest. The last six bytes are U+FFFE and U+FFFF,
  // which are well-formed UTF-8 but not allowed in XML.
  log(std::string("\x1b]0;title\x07 \x1b[31mred\x1b[0m <b>&amp;</b> \"q\" tab\there cr\rend ") +
      "nul[" + std::string(1, '\0') + "] bad[\xff\xfe] nonchars[\xef\xbf\xbe\xef\xbf\xbf]");
  fail(std::string("report with \x1b[2J and \x01 in it"));
}

// Registered out of name order, so the --list test can see that names come out sorted. Repeated
// four times it gives 12 runs: a_passes passes 4, b_fails fails 4 and c_flaky does 2 of each,
// hence 6 passed and 6 failed.
const TestCase kMixed[] = {{"b_fails", fails}, {"a_passes", passes}, {"c_flaky", flaky_test}};

constexpr SuiteSettings kSettings{"some_suite", "SUITE_THREADS", "SUITE_REPEAT",
                                  std::chrono::seconds{60}};

// The two streams are kept apart because many checks are about which one a text went to, such as
// warnings staying out of the JSON on stdout.
struct RunResult {
  int status;
  std::string out, err;
};

struct Console {
  std::map<std::string, std::string> env = {};
  bool terminal = false;
  std::function<std::optional<TaskRoom>()> task_room = {};
  std::function<std::optional<DescriptorRoom>()> descriptor_room = {};
  SuiteSettings settings = kSettings;
};

RunResult run(std::span<const TestCase> registry, std::vector<std::string_view> args,
              const Console& console = {}) {
  flaky_runs = 0;
  std::ostringstream out, err;
  const auto lookup = [&console](std::string_view name) -> std::optional<std::string> {
    const auto it = console.env.find(std::string(name));
    if (it == console.env.end()) return std::nullopt;
    return it->second;
  };
  const RunnerIo io{.out = out,
                    .err = err,
                    .environment = lookup,
                    .out_is_terminal = console.terminal,
                    .err_is_terminal = console.terminal,
                    .task_room = console.task_room,
                    .descriptor_room = console.descriptor_room};
  const int status = run_main(console.settings, registry, args, io);
  return {status, out.str(), err.str()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that is not JSON, a blank one included, is reported and left out, so the caller's check
// of the event count fails as well. The checks here do not stop the test, so every bad line gets
// shown.
std::vector<Json> events_of(const std::string& out) {
  std::vector<Json> events;
  for (const auto& line : lines_of(out)) {
    try {
      events.push_back(Json::parse(line));
      EXPECT_TRUE(events.back().is_object()) << line;
    } catch (const Json::parse_error& e) {
      ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
    }
  }
  return events;
}

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// A file that cannot be read gives an empty string, so a missing report fails the caller's checks
// on its content rather than ending the program.
std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

TEST(JsonReportTest, AnEventPerLineWithTheConsolesCounts) {
  const auto r = run(kMixed, {"--format", "json", "--repeat", "4", "--test-threads", "2"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "");
  const auto events = events_of(r.out);
  ASSERT_EQ(events.size(), 1u + 2 * 12 + 1) << r.out;
  EXPECT_EQ(events.front(), Json::parse(R"({"type":"suite","event":"started","test_count":12})"));

  std::map<std::string, int> started, ended;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const Json& e = events[i];
    ASSERT_EQ(e["type"], "test") << e;
    const std::string name = e["name"];
    EXPECT_TRUE(std::regex_match(name, std::regex("[abc]_[a-z]+#[1-4]"))) << name;
    if (e["event"] == "started") {
      EXPECT_EQ(e.size(), 3u) << e;
      ++started[name];
      continue;
    }
    EXPECT_EQ(started[name], 1) << "ended before it started: " << e;
    ++ended[name];
    EXPECT_TRUE(e["exec_time"].is_number()) << e;
    if (e["event"] == "failed") {
      EXPECT_TRUE(name.starts_with("b_fails") || name == "c_flaky#2" || name == "c_flaky#3")
          << name;
      if (name.starts_with("b_fails")) {
        EXPECT_EQ(e["stdout"], "about to fail\nfails on purpose\nsecond line of the report\n");
        EXPECT_FALSE(e.contains("location")) << "a plain failure has no place";
      } else {
        // A failed check's place is a field of its own, and a line of the section above the
        // report.
        const std::string at = e["location"];
        EXPECT_TRUE(std::regex_match(at, std::regex("harness/test/report_test\\.cpp:[0-9]+ in "
                                                    "flaky_test")))
            << at;
        EXPECT_EQ(e["stdout"], "  at " + at + "\nflaky failed on run " + name.substr(8) + "\n");
        EXPECT_FALSE(e.contains("facts")) << "nothing looked at";
      }
    } else {
      EXPECT_EQ(e["event"], "ok") << e;
      EXPECT_FALSE(e.contains("stdout"));
    }
  }
  EXPECT_EQ(ended.size(), 12u);

  const Json& closing = events.back();
  EXPECT_EQ(closing["type"], "suite");
  EXPECT_EQ(closing["event"], "failed");
  EXPECT_EQ(closing["passed"], 6);  // a_passes 4, c_flaky 2
  EXPECT_EQ(closing["failed"], 6);
  EXPECT_EQ(closing["ignored"], 0);
  EXPECT_EQ(closing["measured"], 0);
  EXPECT_EQ(closing["filtered_out"], 0);
  EXPECT_TRUE(closing["exec_time"].is_number());
  EXPECT_EQ(closing["flaky"], Json::parse(R"([{"name":"c_flaky","failed":2,"of":4}])"));
  EXPECT_FALSE(closing.contains("interrupted"));

  // The console's closing line on the same selection counts the same runs.
  const auto pretty = run(kMixed, {"--repeat", "4", "--test-threads", "2"});
  EXPECT_NE(pretty.out.find("test result: FAILED. 6 passed; 6 failed; 0 filtered out;"),
            std::string::npos)
      << pretty.out;
}

TEST(JsonReportTest, SingleRunsShuffleListAndWarnings) {
  // The seed is the largest 64-bit unsigned value. It is expected back as a string, since many
  // JSON readers keep numbers as doubles, which are exact only up to 2^53.
  const auto one = run(kMixed, {"--format=json", "pass", "--shuffle-seed", "18446744073709551615"});
  EXPECT_EQ(one.status, 0);
  // Compared as raw text, because comparing parsed objects would not notice a change in the order
  // of the members.
  EXPECT_EQ(lines_of(one.out).front(), R"({"type":"suite","event":"started","test_count":1,)"
                                       R"("shuffle_seed":"18446744073709551615"})");
  const auto events = events_of(one.out);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], Json::parse(R"({"type":"test","event":"started","name":"a_passes"})"));
  EXPECT_EQ(events[2]["name"], "a_passes") << "no #k for a single run";
  EXPECT_EQ(events[3]["event"], "ok");
  // The filter "pass" matches a_passes alone, which leaves b_fails and c_flaky filtered out.
  EXPECT_EQ(events[3]["filtered_out"], 2);

  // A list has no suite events, only one line per selected test, sorted by name although b_fails
  // is registered first.
  const auto list = run(kMixed, {"--format", "json", "--list", "--skip", "flaky"});
  EXPECT_EQ(list.out,
            "{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"a_passes\"}\n"
            "{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"b_fails\"}\n");

  // Warnings, and what a test streams with --nocapture, keep off stdout.
  const TestCase warning[] = {{"warns", warns}, {"passes", passes}};
  // One thread makes the order on stderr certain: "passes" sorts before "warns", so its log line
  // comes first although it is registered second.
  const auto warned =
      run(warning, {"--format", "json", "--nocapture", "--color=always", "--test-threads=1"});
  EXPECT_EQ(warned.err, "all well\nwarning: a warning from inside a test\n");
  EXPECT_EQ(events_of(warned.out).size(), 6u) << warned.out;
  EXPECT_EQ(warned.out.find('\x1b'), std::string::npos) << "never colour in JSON";
  const auto nothing = run(warning, {"--format", "json", "none"});
  EXPECT_EQ(nothing.err, "warning: no test matches the filters\n");
}

TEST(ColourTest, OnlyWhereAskedForAndTheStreamIsATerminal) {
  struct Case {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> env;
    bool terminal, coloured;
  };
  // Read together, the rows give the precedence: JSON is never coloured; then --color always or
  // never decides; then a non-empty NO_COLOR turns colour off; then CLICOLOR_FORCE other than 0
  // turns it on even without a terminal; last, a terminal gets colour unless TERM is dumb.
  const Case cases[] = {
      {{}, {}, false, false},
      {{}, {}, true, true},
      {{"--color=auto"}, {{"NO_COLOR", "1"}}, true, false},
      {{}, {{"NO_COLOR", ""}}, true, true},  // set to nothing: not set
      {{}, {{"CLICOLOR_FORCE", "1"}}, false, true},
      {{}, {{"CLICOLOR_FORCE", "0"}}, false, false},
      {{}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, false},
      {{}, {{"TERM", "dumb"}}, true, false},
      {{"--color", "always"}, {{"NO_COLOR", "1"}}, false, true},
      {{"--color", "never"}, {{"CLICOLOR_FORCE", "1"}}, true, false},
      {{"--color", "always", "--format", "json"}, {}, true, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_options(c.args, OptionSources{});
    // Parsing can also yield something other than options, and std::get below would throw on that,
    // so the test stops here first.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(colour_wanted(std::get<Options>(parsed), c.terminal, lookup), c.coloured)
        << testing::PrintToString(c.args) << " terminal=" << c.terminal;
  }
}

// The colour rule as docs/runner.md writes it: rows of a condition and a verdict, the first that
// applies deciding.  Every combination of what the rule reads is put to colour_wanted and to the
// rows, and the document must hold the rows, as they are here and in this order.
TEST(ColourTest, TheDocumentedRuleDecidesEveryCombination) {
  using Value = std::optional<std::string>;
  struct Setting {
    bool terminal;
    std::string color, format;
    Value no_color, force, term;
  };
  const auto set = [](const Value& v) { return v && !v->empty(); };
  struct Row {
    std::string_view line;
    std::function<bool(const Setting&)> applies;
    bool colour;
  };
  const Row rows[] = {
      {"| `--format json` | never |", [](const Setting& s) { return s.format == "json"; }, false},
      {"| `--color never` | never |", [](const Setting& s) { return s.color == "never"; }, false},
      {"| `--color always` | always |", [](const Setting& s) { return s.color == "always"; }, true},
      {"| `NO_COLOR` is set and not empty | never |",
       [&set](const Setting& s) { return set(s.no_color); }, false},
      {"| `CLICOLOR_FORCE` is set, not empty and not `0` | always, in a file or a pipe too |",
       [&set](const Setting& s) { return set(s.force) && *s.force != "0"; }, true},
      {"| `TERM` is `dumb` | never |", [](const Setting& s) { return s.term == "dumb"; }, false},
      {"| the stream is a terminal | always |", [](const Setting& s) { return s.terminal; }, true},
      {"| otherwise (a file or a pipe) | never |", [](const Setting&) { return true; }, false},
  };
  std::size_t tried = 0;
  for (const bool terminal : {false, true}) {
    for (const char* color : {"auto", "always", "never"}) {
      for (const char* format : {"pretty", "json"}) {
        for (const Value& no_color : {Value(), Value("1"), Value("")}) {
          for (const Value& force : {Value(), Value("1"), Value(""), Value("0")}) {
            for (const Value& term : {Value(), Value("dumb"), Value("xterm")}) {
              const Setting s{terminal, color, format, no_color, force, term};
              const Row& decides = *std::find_if(std::begin(rows), std::end(rows),
                                                 [&s](const Row& r) { return r.applies(s); });
              const std::vector<std::string_view> args = {"--color", s.color, "--format", s.format};
              auto parsed = parse_options(args, OptionSources{});
              ASSERT_TRUE(std::holds_alternative<Options>(parsed));
              const auto lookup = [&s](std::string_view name) -> Value {
                return name == "NO_COLOR"         ? s.no_color
                       : name == "CLICOLOR_FORCE" ? s.force
                       : name == "TERM"           ? s.term
                                                  : Value();
              };
              EXPECT_EQ(colour_wanted(std::get<Options>(parsed), terminal, lookup), decides.colour)
                  << "terminal=" << terminal << " --color " << color << " --format " << format
                  << " NO_COLOR=" << no_color.value_or("(unset)")
                  << " CLICOLOR_FORCE=" << force.value_or("(unset)")
                  << " TERM=" << term.value_or("(unset)") << ": " << decides.line;
              ++tried;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(tried, 2u * 3 * 2 * 3 * 4 * 3);
#ifdef _WIN32
  GTEST_SKIP() << "the document is read on POSIX builds, whose paths it is given";
#else
  const auto doc = read_file(kRunnerDoc);
  ASSERT_TRUE(doc.ok()) << doc.error().description;
  std::size_t at = 0;
  for (const Row& row : rows) {
    const auto found = doc.value().find("\n" + std::string(row.line) + "\n", at);
    EXPECT_NE(found, std::string::npos)
        << "docs/runner.md lacks, or has out of order: " << row.line;
    if (found != std::string::npos) at = found + 1;
  }
#endif
}

TEST(ColourTest, MarksTheVerdictsFlakyAndWarningsAndNothingElse) {
  const TestCase registry[] = {{"a_passes", passes}, {"b_fails", fails}, {"c_warns", warns}};
  const auto r = run(registry, {"--color", "always", "--test-threads", "1"});
  EXPECT_NE(r.out.find("test a_passes ... \x1b[32mok\x1b[0m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test b_fails ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntest result: \x1b[31mFAILED\x1b[0m. 2 passed;"), std::string::npos);
  EXPECT_EQ(count(r.out, "\x1b["), 8u) << "ok, ok, FAILED and FAILED, each on and off: " << r.out;
  // The warning's own pair of escapes is on stderr and so is not among the eight counted on
  // stdout.
  EXPECT_EQ(r.err, "\x1b[33mwarning\x1b[0m: a warning from inside a test\n");

  const auto flaky = run(kMixed, {"--color=always", "--repeat=4", "flaky"});
  EXPECT_NE(flaky.out.find("\n\x1b[33mflaky\x1b[0m: c_flaky failed 2 of 4\n"), std::string::npos)
      << flaky.out;

  // The same run without colour is today's report, byte for byte.
  const auto plain = run(registry, {"--test-threads", "1"});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // Durations differ from run to run, so both texts get "T" in place of the time; the escapes are
  // stripped from the coloured one only.
  EXPECT_EQ(std::regex_replace(std::regex_replace(r.out, std::regex("\x1b\\[[0-9]+m"), ""),
                               std::regex("finished in [0-9.]+s"), "T"),
            std::regex_replace(plain.out, std::regex("finished in [0-9.]+s"), "T"));
}

TEST(WarningTest, AWarningAfterDotsStartsOnALineOfItsOwn) {
  // One thread, in name order: a dot, then the warning, then two more dots.
  const TestCase registry[] = {{"a", passes}, {"b", warns}, {"c", passes}};
  const auto r = run(registry, {"-q", "--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  // The first dot is from "a". The newline after it is written to stdout before b's warning goes
  // to stderr, so the two do not share a line on a terminal. The two dots that follow are from "b"
  // and "c".
  EXPECT_TRUE(r.out.starts_with("\nrunning 3 tests\n.\n..\n\ntest result: ok.")) << r.out;
  EXPECT_EQ(r.err, "warning: a warning from inside a test\n");
  // Without a warning the line of dots is one, as it always was.
  const TestCase quiet[] = {{"a", passes}, {"c", passes}};
  EXPECT_TRUE(run(quiet, {"-q"}).out.starts_with("\nrunning 2 tests\n..\n\ntest result: ok."));
}

TEST(ThreadFitTest, AProcessLimitLowersTheThreadCountWithOneWarning) {
  // Each test at once takes two tasks, its thread and its tool: 12 - 2 leaves 10 free, enough for
  // 5. In the next line the room is the same but only 3 were asked for, and the request is never
  // raised.
  EXPECT_EQ(threads_that_fit(8, {.limit = 12, .in_use = 2}), 5u);
  EXPECT_EQ(threads_that_fit(3, {.limit = 12, .in_use = 2}), 3u);
  EXPECT_EQ(threads_that_fit(8, {.limit = 12, .in_use = 11}), 1u) << "at least one";
  // More tasks in use than the limit allows must still give 1, not a negative or wrapped
  // difference.
  EXPECT_EQ(threads_that_fit(8, {.limit = 12, .in_use = 40}), 1u);

  // Counts the calls of the measuring function. Six free tasks leave room for three tests at once,
  // which is all that kMixed can use, so asking for 8 threads causes no warning.
  int measured = 0;
  const Console limited{.task_room = [&measured]() -> std::optional<TaskRoom> {
    ++measured;
    return TaskRoom{.limit = 10, .in_use = 4};
  }};
  const auto r = run(kMixed, {"--test-threads", "8", "--repeat", "3"}, limited);
  EXPECT_EQ(measured, 1) << "measured once, when the run starts";
  EXPECT_EQ(r.err, "") << "room for the 3 tests there are";
  // Four free tasks are room for two tests. The warning says "instead of 3", not 8, because the
  // request is first cut to the number of tests.
  const auto fewer = run(kMixed, {"--test-threads", "8", "--repeat", "3"}, {.task_room = [] {
                           return std::optional<TaskRoom>({20, 16});
                         }});
  EXPECT_EQ(fewer.err,
            "warning: the process limit (20 tasks, 16 in use) leaves room for 2 tests at once, "
            "each with its tool; running 2 at once instead of 3\n");
  // The nine runs are still complete: a_passes passes 3 times and c_flaky once, while b_fails
  // fails 3 times and c_flaky twice.
  EXPECT_NE(fewer.out.find("4 passed; 5 failed"), std::string::npos) << "every run still ran";
  const auto roomy = run(kMixed, {}, {.task_room = [] {
                           return std::optional<TaskRoom>({99, 3});
                         }});
  EXPECT_EQ(roomy.err, "");
  const auto one = run(kMixed, {"--test-threads=1"}, {.task_room = [] {
                         return std::optional<TaskRoom>({3, 3});
                       }});
  EXPECT_EQ(one.err, "") << "one thread is as low as it goes";
}

// The descriptor limit is the suite process's own: each test holds the descriptors its suite says
// a test needs (its tool's pipes, a file), and the threads are fitted to it as to the process
// limit, the lower of the two winning, each saying so once.
TEST(ThreadFitTest, ADescriptorLimitLowersTheThreadCountWithOneWarning) {
  EXPECT_EQ(threads_that_fit(8, DescriptorRoom{.limit = 24, .in_use = 4}, 10), 2u);
  EXPECT_EQ(threads_that_fit(8, DescriptorRoom{.limit = 24, .in_use = 20}, 10), 1u)
      << "at least one";
  EXPECT_EQ(threads_that_fit(8, DescriptorRoom{.limit = 1024, .in_use = 4}, 10), 8u);

  struct Case {
    unsigned descriptors_per_test;
    std::optional<TaskRoom> tasks;
    std::string warnings;
  };
  const Case cases[] = {
      {10, std::nullopt,
       "warning: the descriptor limit (24 descriptors, 4 open) leaves room for 2 tests at once, "
       "each with its tool; running 2 at once instead of 3\n"},
      {20, std::nullopt,
       "warning: the descriptor limit (24 descriptors, 4 open) leaves room for 1 test at once, "
       "each with its tool; running 1 at once instead of 3\n"},
      {6, std::nullopt, ""},
      {10, TaskRoom{.limit = 10, .in_use = 6},
       "warning: the process limit (10 tasks, 6 in use) leaves room for 2 tests at once, each "
       "with its tool; running 2 at once instead of 3\n"},
      {20, TaskRoom{.limit = 10, .in_use = 6},
       "warning: the process limit (10 tasks, 6 in use) leaves room for 2 tests at once, each "
       "with its tool; running 2 at once instead of 3\n"
       "warning: the descriptor limit (24 descriptors, 4 open) leaves room for 1 test at once, "
       "each with its tool; running 1 at once instead of 2\n"},
  };
  for (const auto& c : cases) {
    Console console{.task_room = [&c] { return c.tasks; },
                    .descriptor_room =
                        [] { return std::optional<DescriptorRoom>({.limit = 24, .in_use = 4}); }};
    console.settings.default_needs.descriptors = c.descriptors_per_test;
    const auto r = run(kMixed, {"--test-threads", "8", "--repeat", "2"}, console);
    EXPECT_EQ(r.err, c.warnings) << c.descriptors_per_test;
    EXPECT_NE(r.out.find("3 passed; 3 failed"), std::string::npos) << "every run still ran";
  }
}

// --- A lost report ---------------------------------------------------------------------------

// A stream that takes `lines` lines, then fails every write with `error`: a full disk, or a
// pipe whose reader has gone.
class LosingBuffer final : public std::streambuf {
 public:
  LosingBuffer(std::size_t lines, int error) : lines_(lines), error_(error) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (lines_ == 0) {
      errno = error_;
      return 0;
    }
    for (std::streamsize i = 0; i < n; ++i) lines_ -= s[i] == '\n' && lines_ > 0 ? 1 : 0;
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::size_t lines_;
  const int error_;
};

std::atomic<int> counted_runs{0};
void counts() {
  ++counted_runs;
}

TEST(LostReportTest, AFailedWriteToStdoutStartsNoFurtherTestAndIsAnError) {
  const TestCase registry[] = {{"a", counts}, {"b", counts}, {"c", counts}, {"d", counts}};
  struct Case {
    std::vector<std::string_view> args;
    std::size_t lines;  // taken before the stream fails
    int error;
    int ran;
    std::string err;
  };
  const std::string lost = "error: could not write the console report to stdout: ";
  const std::string gone = lost + "Broken pipe (its reader has gone)";
  const Case cases[] = {
      // Lost from the first line: nothing runs.
      {{}, 0, ENOSPC, 0, lost + "No space left on device; 4 tests were not started\n"},
      {{"--format=json"}, 0, EPIPE, 0, gone + "; 4 tests were not started\n"},
      // The reader leaves after a test's events: the test whose start could not be told
      // runs, since it had started, and no other.
      {{"--format=json"}, 2, EPIPE, 1, gone + "; 3 tests were not started\n"},
      {{"--format=json"}, 3, EPIPE, 2, gone + "; 2 tests were not started\n"},
      {{"--repeat=2", "--format=json"}, 3, EPIPE, 2, gone + "; 6 runs were not started\n"},
      // Lost only at the closing line: every test ran.
      {{"-q"}, 3, EPIPE, 4, gone + "\n"},
      {{"--list"}, 1, EPIPE, 0, gone + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args = c.args;
    args.push_back("--test-threads=1");
    LosingBuffer buffer(c.lines, c.error);
    std::ostream out(&buffer);
    std::ostringstream err;
    counted_runs = 0;
    const int status = run_main(kSettings, registry, args, RunnerIo{.out = out, .err = err});
    EXPECT_EQ(status, 101) << testing::PrintToString(c.args);
    EXPECT_EQ(counted_runs, c.ran) << testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << testing::PrintToString(c.args);
  }

  LosingBuffer full(0, ENOSPC);
  std::ostream out(&full);
  std::ostringstream err;
  EXPECT_EQ(run_main(kSettings, registry, {"--help"}, RunnerIo{.out = out, .err = err}), 101);
  EXPECT_EQ(err.str(), lost + "No space left on device\n");
}

#ifndef _WIN32
// The suite of the interrupt tests (programs/hanging_suite.cpp) from a shell, its stdout a pipe
// whose reader has gone before it starts, or /dev/full: the suite must not die of SIGPIPE, and
// must say what was lost and leave neither a sandbox in TMPDIR nor a scratch file beside its
// JUnit report.  Then a reader that leaves midway (`| head -2`), many times: never SIGPIPE's
// status, never a file left.
std::string run_suite_shell(const std::string& body) {
  const TempDir work = std::move(TempDir::create()).value();
  EXPECT_TRUE(create_dirs(work.path() / "tmp").ok());
  EXPECT_TRUE(create_dirs(work.path() / "r").ok());
  const std::string script = "cd \"$1\" || exit 9\nS=$2\n" + body +
                             "\necho \"status=$(cat status)\"\n"
                             "printf 'err=%s\\n' \"$(cat err)\"\n"
                             "ls -A tmp; echo --; ls -A r\n";
  const Command command{"/bin/sh",
                        {"-c", script, "sh", path_to_utf8(work.path()), kHangingSuite},
                        {{"TMPDIR", path_to_utf8(work.path() / "tmp")}}};
  const auto outcome = run_process(command, "", std::chrono::seconds{120});
  EXPECT_TRUE(outcome.ok()) << outcome.error().description;
  return outcome.ok() ? outcome.output().out.bytes : std::string();
}

TEST(LostReportTest, AReaderGoneOrAFullDiskEndsTheSuiteWith101AndLeavesNothing) {
  const std::string tests = " fails_in_a_sandbox passes_at_once --junit r/r.xml";
  const std::string left = "--\nr.xml\n";  // TMPDIR empty, the report alone
  EXPECT_EQ(run_suite_shell("mkfifo gone\n"
                            "{ cat gone >/dev/null; \"$S\" --format json" +
                            tests +
                            " 2>err; echo $? >status; } | { exec 0<&-; echo >gone; }\n"
                            "rm gone"),
            "status=101\nerr=error: could not write the console report to stdout: Broken pipe "
            "(its reader has gone); 2 tests were not started\n" +
                left);
  if (path_exists("/dev/full")) {
    EXPECT_EQ(run_suite_shell("\"$S\"" + tests + " >/dev/full 2>err; echo $? >status"),
              "status=101\nerr=error: could not write the console report to stdout: No space "
              "left on device; 2 tests were not started\n" +
                  left);
  }
  const std::string midway = run_suite_shell(
      "i=0; : >err\n"
      "while [ $i -lt 20 ]; do\n"
      "  i=$((i + 1))\n"
      "  { \"$S\" --format json --repeat 5" +
      tests +
      " 2>/dev/null; echo $? >>statuses; } | head -2 >/dev/null\n"
      "done\n"
      "grep -v '^101$' statuses >status");
  EXPECT_EQ(midway, "status=\nerr=\n" + left) << "every run fails a test: 101 and only 101";
}
#endif

// --- JUnit ------------------------------------------------------------------------------------

struct JunitRun {
  RunResult result;
  std::string xml;
  std::vector<std::string> left;  // what is in the report's directory afterwards
};

// The report gets a directory of its own, so that the listing shows any scratch file left beside
// it. Everything is read before returning, because the TempDir removes the directory when it goes
// out of scope.
JunitRun run_with_junit(std::span<const TestCase> registry, std::vector<std::string_view> args) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path report = dir.path() / "report.xml";
  // `args` holds only a view of this string, so it must stay alive until run has returned.
  const std::string path = path_to_utf8(report);
  args.push_back("--junit");
  args.push_back(path);
  // The members of a braced list are evaluated from left to right, so the runner has finished
  // before the report is read.
  JunitRun r{run(registry, args), read_text(report), {}};
  r.left = list_directory(dir.path()).value();
  return r;
}

// The well-formedness of `xml`, where xmllint is at hand; empty when it accepts it or is absent.
std::string xmllint_complaints(const std::string& xml) {
#ifdef _WIN32
  // Under Wine /usr/bin/xmllint is there, but a Linux program started from a Windows one hands
  // back neither its output nor its exit code.
  (void)xml;
  return {};
#else
  const fs::path xmllint = "/usr/bin/xmllint";
  if (!path_exists(xmllint)) return {};
  const auto outcome = run_process(Command{xmllint, {"--noout", "-"}, {}}, xml);
  // A failure to start xmllint counts as a complaint, so the test fails instead of passing
  // unchecked.
  if (!outcome.ok()) return outcome.error().description;
  return outcome.output().exit_code == 0 ? "" : outcome.output().err.bytes;
#endif
}

TEST(JunitReportTest, ATestcasePerRunWithCountsAndFlakyMarks) {
  const auto r = run_with_junit(kMixed, {"--repeat", "4", "--test-threads", "3"});
  EXPECT_EQ(r.result.status, 101);
  EXPECT_EQ(r.left, std::vector<std::string>{"report.xml"}) << "no scratch file stays";
  EXPECT_TRUE(r.xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"));
  EXPECT_TRUE(std::regex_search(
      r.xml,
      std::regex("<testsuite name=\"some_suite\" tests=\"12\" failures=\"6\" errors=\"0\" "
                 "skipped=\"0\" time=\"[0-9]+\\.[0-9]{3}\" "
                 "timestamp=\"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9]{2}:[0-9]{2}:[0-9]{2}\">")))
      << r.xml;
  EXPECT_EQ(count(r.xml, "<testcase "), 12u);
  for (const char* test : {"a_passes", "b_fails", "c_flaky"}) {
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(count(r.xml, "<testcase name=\"" + std::string(test) + "#" + std::to_string(k) +
                                 "\" classname=\"some_suite\" time=\""),
                1u)
          << test << "#" << k;
    }
  }
  EXPECT_EQ(count(r.xml, "<failure "), 6u);
  EXPECT_EQ(count(r.xml,
                  "<failure message=\"fails on purpose\" type=\"failure\">about to fail\n"
                  "fails on purpose\nsecond line of the report\n</failure>"),
            4u)
      << "the report's first line as the message, the whole section as the text";
  EXPECT_EQ(count(r.xml, "<system-out>about to fail\n</system-out>"), 4u);
  EXPECT_EQ(count(r.xml, "<system-out>all well\n</system-out>"), 4u);
  // Every testcase of the flaky test, and only those, carry the mark.
  const std::string flaky = "<properties><property name=\"flaky\" value=\"true\"/></properties>";
  EXPECT_EQ(count(r.xml, flaky), 4u);
  // A failed run's testcase names its check's place as file and line.
  const std::regex marked(
      "<testcase name=\"c_flaky#[1-4]\" classname=\"some_suite\" "
      "time=\"[0-9.]+\"( file=\"harness/test/report_test.cpp\" line=\"[0-9]+\")?>\n      " +
      flaky);
  EXPECT_EQ(count(r.xml, "file=\"harness/test/report_test.cpp\" line=\""), 2u) << r.xml;
  EXPECT_EQ(std::distance(std::sregex_iterator(r.xml.begin(), r.xml.end(), marked),
                          std::sregex_iterator()),
            4)
      << r.xml;
  EXPECT_EQ(xmllint_complaints(r.xml), "");

  const auto once = run_with_junit(kMixed, {"pass"});
  EXPECT_EQ(once.result.status, 0);
  EXPECT_EQ(count(once.xml, "<testcase name=\"a_passes\" classname"), 1u) << "no #k: " << once.xml;
  EXPECT_EQ(count(once.xml, "tests=\"1\" failures=\"0\" errors=\"0\""), 1u);
}

TEST(JunitReportTest, WhateverATestPrintedTheTextIsValidXmlWithoutRawControls) {
  const TestCase registry[] = {{"hostile", prints_hostile_bytes}};
  const auto r = run_with_junit(registry, {});
  EXPECT_EQ(r.result.status, 101);
  for (const char c : r.xml) {
    // Where char is signed, the bytes of U+FFFD in the text would be negative and fail the
    // comparison with 0x20, hence the cast.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || c == '\n' || c == '\t') << "a raw control byte " << int(byte);
  }
  // Control characters come out spelled as \x1B or \r, markup as entities, and the tab unchanged.
  // Each of the two invalid bytes becomes one U+FFFD, while the two characters XML cannot hold are
  // spelled out byte by byte.
  EXPECT_NE(r.xml.find("\\x1B]0;title\\x07 \\x1B[31mred\\x1B[0m &lt;b&gt;&amp;amp;&lt;/b&gt; \"q\" "
                       "tab\there cr\\rend nul[\\x00] bad[\xEF\xBF\xBD\xEF\xBF\xBD] "
                       "nonchars[\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF]"),
            std::string::npos)
      << r.xml;
  // The message is an attribute and the output is element text, so the escaping has to be checked
  // in both places.
  EXPECT_NE(r.xml.find("<failure message=\"report with \\x1B[2J and \\x01 in it\""),
            std::string::npos)
      << r.xml;
  EXPECT_EQ(xmllint_complaints(r.xml), "");
}

TEST(JunitReportTest, APathThatCannotBeWrittenStopsTheRunBeforeAnyTest) {
  const TempDir dir = std::move(TempDir::create()).value();
  const std::string missing = path_to_utf8(dir.path() / "no such dir" / "r.xml");
  const TestCase registry[] = {{"warns", warns}};
  const auto r = run(registry, {"--junit", missing});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "") << "no test ran";
  EXPECT_EQ(r.err,
            "error: cannot write the JUnit report '" + missing + "': No such file or directory\n");
  const std::string directory = path_to_utf8(dir.path());
  const auto d = run(registry, {"--junit", directory});
  EXPECT_EQ(d.status, 101);
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "error: cannot write the JUnit report '" + directory + "': " + directory +
                       " is a directory\n");
  EXPECT_TRUE(list_directory(dir.path()).value().empty());
  // --list runs nothing and writes no report.
  EXPECT_EQ(run(registry, {"--list", "--junit", missing}).status, 0);
  // A path given with an escape sequence in it shows escaped, never raw.
  const std::string odd = path_to_utf8(dir.path()) + "/\x1B]0;title\x07/r.xml";
  const auto o = run(registry, {"--junit", odd});
  EXPECT_EQ(o.status, 101);
  // (Windows refuses such a name as an invalid argument before it looks for the directory.)
  const std::string shown = "error: cannot write the JUnit report '" + path_to_utf8(dir.path()) +
                            R"(/\x1B]0;title\x07/r.xml': )";
  EXPECT_EQ(o.err.substr(0, shown.size()), shown);
  EXPECT_EQ(o.err.find('\x1B'), std::string::npos);
}

TEST(JunitReportTest, AnEarlierReportIsReplacedWhole) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path report = dir.path() / "r.xml";
  // The old text must be gone entirely and no scratch file may stay next to the new report.
  ASSERT_TRUE(write_file(report, "an old report").ok());
  const std::string path = path_to_utf8(report);
  EXPECT_EQ(run(kMixed, {"pass", "--junit", path}).status, 0);
  EXPECT_TRUE(read_text(report).starts_with("<?xml")) << read_text(report);
  EXPECT_EQ(list_directory(dir.path()).value(), std::vector<std::string>{"r.xml"});
}

// The suite of the interrupt tests (programs/hanging_suite.cpp), interrupted once two of its tests
// hang in their tools and the other two have ended: the report names all four, the hanging ones
// as errors, and says the run was interrupted.  SIGTERM, since a shell starts a background job
// with SIGINT ignored; every interrupt takes the same path.
TEST(JunitReportTest, AnInterruptedRunLeavesACompleteReportMarkedInterrupted) {
#ifdef _WIN32
  GTEST_SKIP() << "the interrupt test suite is built on POSIX only";
#else
  const TempDir work = std::move(TempDir::create()).value();
  const fs::path tmp = work.path() / "tmp", pids = work.path() / "pids", out = work.path() / "out",
                 reports = work.path() / "reports", xml = reports / "r.xml";
  for (const auto& dir : {tmp, pids, reports}) ASSERT_TRUE(create_dirs(dir).ok());
  ASSERT_TRUE(write_file(xml, "the previous report").ok());
  const std::string script =
      "\"$1\" --test-threads 3 --skip hangs_with_an_unclaimable_helper --junit \"$2\" "
      ">\"$3\" 2>&1 & suite=$!\n"
      "i=0\n"
      "while [ \"$(ls \"$4\" | wc -l)\" -lt 3 ] || ! grep -q 'passes_at_once ... ok' \"$3\"; do\n"
      "  i=$((i + 1)); [ $i -gt 3000 ] && break; sleep 0.01\n"
      "done\n"
      "kill -TERM $suite; wait $suite; echo $?\n";
  const Command command{
      "/bin/sh",
      {"-c", script, "sh", kHangingSuite, path_to_utf8(xml), path_to_utf8(out), path_to_utf8(pids)},
      {{"TMPDIR", path_to_utf8(tmp)}, {"HC_INTERRUPT_PIDS", path_to_utf8(pids)}}};
  const auto outcome = run_process(command, "", std::chrono::seconds{60});
  test_processes::end_unreached_helpers(pids);
  ASSERT_TRUE(outcome.ok()) << outcome.error().description;
  ASSERT_EQ(outcome.output().out.bytes, "143\n") << "ended by SIGTERM: " << read_text(out);

  EXPECT_EQ(list_directory(reports).value(), std::vector<std::string>{"r.xml"});
  const std::string report = read_text(xml);
  EXPECT_TRUE(report.ends_with("  </testsuite>\n</testsuites>\n")) << report;
  EXPECT_NE(report.find("tests=\"4\" failures=\"1\" errors=\"2\" skipped=\"0\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("<properties>\n      <property name=\"interrupted\" value=\"SIGTERM\"/>"),
            std::string::npos)
      << report;
  for (const char* test : {"hangs_in_its_tool", "hangs_with_a_detached_helper"}) {
    const std::regex cut_short(
        std::string("<testcase name=\"") + test +
        "\" classname=\"interrupt_test_suite\" time=\"[0-9.]+\">\n      <error "
        "message=\"interrupted by SIGTERM\" type=\"interrupted\"/>");
    EXPECT_TRUE(std::regex_search(report, cut_short)) << test << "\n" << report;
  }
  EXPECT_EQ(count(report, "<testcase name=\"passes_at_once\""), 1u);
  EXPECT_EQ(count(report, "<failure message=\"fails on purpose\""), 1u);
  EXPECT_EQ(xmllint_complaints(report), "");
#endif
}

}  // namespace
}  // namespace harness
