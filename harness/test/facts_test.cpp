// The place and the facts a failed check carries: the location line of each kind of check, what
// each kind of entry looks like beside a check on its existence, where an absent one may be
// instead, a query's statement and database, the hint for a script env could not start, and that
// a check that holds, or a tool run, starts the facts afresh.
#include "harness/facts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <regex>
#include <source_location>

#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/diagnose.hpp"
#include "harness/fs.hpp"
#include "harness/query_facts.hpp"
#include "harness/tempdir.hpp"
#include "harness/transcript.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace harness {
namespace {
namespace fs = std::filesystem;

// The failure `step` throws inside a test's context; a passing step gives an empty one.
TestFailure failure_of(const std::function<void()>& step) {
  // Declared before the scope that refers to it, so it is destroyed after that scope ends.
  TestContext context(std::chrono::milliseconds{0});
  ScopedTestContext scope(context);
  try {
    step();
  } catch (const TestFailure& f) {
    // Returned as a copy, since the exception object ends with this handler. An exception of
    // another type is not caught here and leaves the helper.
    return f;
  }
  return {};
}

// A free function, because its plain name can be written into an expected location; what a
// compiler calls a lambda's body differs between compilers.
void fails_in_a_named_function() {
  check(false, "named");
}

// Adds the quotes without escaping anything, so it suits paths that the facts show unaltered. The
// name with a control character is spelled out as `shown_note` instead.
std::string q(const fs::path& p) {
  return "'" + path_to_utf8(p) + "'";
}

TEST(LocationTest, EachCheckNamesItsOwnLineAndFunction) {
  const auto line = std::source_location::current().line();
  const TestFailure checked = failure_of([] { check(false, "no"); });
  const TestFailure equal = failure_of([] { check_eq(1, 2, "differ"); });
  const TestFailure asserted = failure_of([] { HC_ASSERT(1 == 2); });
  const std::string here = "harness/test/facts_test.cpp:";
  // The " in " after the number ends it: without it an expected 51 would also accept 510.
  EXPECT_TRUE(checked.location.starts_with(here + std::to_string(line + 1) + " in "))
      << checked.location;
  EXPECT_TRUE(equal.location.starts_with(here + std::to_string(line + 2) + " in "))
      << equal.location;
  EXPECT_TRUE(asserted.location.starts_with(here + std::to_string(line + 3) + " in "))
      << asserted.location;
  EXPECT_EQ(asserted.report, "assertion failed: 1 == 2") << "the report is unchanged";
  EXPECT_EQ(failure_of([] { fail("plain"); }).location, "") << "a plain failure has no place";
}

TEST(LocationTest, AFunctionIsNamedBareAndTheFileFromTheSourceRoot) {
  const TestFailure f = failure_of(fails_in_a_named_function);
  // regex_match must match the whole text, so a return type, namespace or parameter list around
  // the name fails, as does a directory before "harness/". The line number is left open, so the
  // function may move.
  EXPECT_TRUE(std::regex_match(f.location, std::regex("harness/test/facts_test\\.cpp:[0-9]+ in "
                                                      "fails_in_a_named_function")))
      << f.location;
}

TEST(FactsTest, AnEntryLookedAtIsDescribedWithoutFollowingALink) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path d = dir.path();
  ASSERT_TRUE(write_file(d / "file", "12345").ok());
  ASSERT_TRUE(write_file(d / "empty", "").ok());
  ASSERT_TRUE(create_dirs(d / "dir").ok());
#ifndef _WIN32  // MinGW's library makes no symbolic link
  // The target is never created: the link itself is there, yet path_exists, which follows it, says
  // no.
  fs::create_symlink("gone", d / "dangling");
  // The pipe has no writer, so a look that opened it for an ordinary blocking read would hang the
  // test.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
#endif
  struct Case {
    const char* name;
    // What path_exists answers, not whether the directory has such an entry: false for the
    // dangling link.
    bool exists;
    std::string what;
  };
  const Case cases[] = {
      // clang-format off
      {"file", true, "a file of 5 bytes"},
      {"empty", true, "a file of 0 bytes"},
      {"dir", true, "a directory"},
#ifndef _WIN32
      {"dangling", false, "a link to 'gone'"},
      {"fifo", true, "a named pipe"},
#endif
      // clang-format on
  };
  for (const Case& c : cases) {
    // Two opposite checks, of which one fails for any entry: for "file" the first throws and `g`
    // stays empty, for "dangling" the second throws and `f` stays empty.
    const TestFailure f = failure_of([&] { check(!path_exists(d / c.name), "should be gone"); });
    const TestFailure g = failure_of([&] { check(path_exists(d / c.name), "should be there"); });
    const TestFailure& failed = c.exists ? f : g;
    ASSERT_FALSE(failed.facts.empty()) << c.name;
    EXPECT_EQ(failed.facts[0], "  looked at " + q(d / c.name) + ": " + c.what) << c.name;
    EXPECT_EQ(failed.report, c.exists ? "should be gone" : "should be there");
  }
}

TEST(FactsTest, AnAbsentEntryNamesTheSameNameNearbyAndWhatItsDirectoryHolds) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path kivery = dir.path() / "kivery";
  ASSERT_TRUE(create_dirs(kivery / "agent").ok());
  ASSERT_TRUE(write_file(kivery / "agent" / ".cache", "abc").ok());
  // One level above the directory looked in, while the other .cache lies one level below it: both
  // places must be searched.
  ASSERT_TRUE(write_file(dir.path() / ".cache", "").ok());
  // A name a tool chose shows escaped.  Windows allows no control character in a name.
#ifdef _WIN32
  const std::string note = "note[2J", shown_note = "note[2J";
#else
  // Printed raw, this sequence would clear a terminal. The hex escape ends at "[", which is no hex
  // digit.
  const std::string note = "note\x1b[2J", shown_note = "note\\x1B[2J";
#endif
  ASSERT_TRUE(write_file(kivery / note, "").ok());
  const TestFailure f = failure_of([&] { check(path_exists(kivery / ".cache"), "no cache"); });
  // The whole list is compared, so the order counts too: the place above comes before the one
  // below.
  EXPECT_EQ(
      f.facts,
      (std::vector<std::string>{
          "  looked at " + q(kivery / ".cache") + ": absent",
          "  the same name elsewhere: " + q(dir.path() / ".cache") + ", a file of 0 bytes",
          "  the same name elsewhere: " + q(kivery / "agent" / ".cache") + ", a file of 3 bytes",
          "  " + q(kivery) + " holds 2 entries: agent, " + shown_note,
      }));

  // Of a crowded directory the first names in byte order, and how many more there are.
  for (int i = 0; i < 30; ++i) {
    // The numbers 100 to 129 all have three digits, so byte order is also their numeric order.
    ASSERT_TRUE(write_file(kivery / ("n" + std::to_string(100 + i)), "").ok());
  }
  const TestFailure crowded = failure_of([&] { check(path_exists(kivery / "x"), "no x"); });
  ASSERT_EQ(crowded.facts.size(), 3u);
  EXPECT_EQ(crowded.facts[1], "  the same name elsewhere: none, in " + q(dir.path()) +
                                  " nor in a directory of " + q(kivery));
  std::string names;
  for (int i = 0; i < 19; ++i) names += ", n" + std::to_string(100 + i);
  // 32 entries are agent, the note and the 30 new files. Twenty are shown: agent and n100 to n118.
  // The 12 left are n119 to n129 and the note, which sorts last because "o" follows the digits.
  EXPECT_EQ(crowded.facts[2],
            "  " + q(kivery) + " holds 32 entries: agent" + names + ", and 12 more");

  // Long names fill the line's bound before twenty of them are shown.
  for (char c = 'a'; c <= 'e'; ++c) {
    // The leading 0 sorts these before agent and the n names, so the listing meets them first.
    ASSERT_TRUE(write_file(kivery / ("0" + std::string(200, c)), "").ok());
  }
  const TestFailure long_names = failure_of([&] { check(path_exists(kivery / "x"), "no x"); });
  ASSERT_EQ(long_names.facts.size(), 3u);
  EXPECT_LT(long_names.facts[2].size(), 2 * kOutsideTextBytes + 300);
  // 37 entries less 32 leaves five shown, the long names of 201 bytes: the line's length ended the
  // listing, not the count of twenty.
  EXPECT_TRUE(long_names.facts[2].ends_with(", and 32 more")) << long_names.facts[2];
}

TEST(FactsTest, AHeldCheckOrAToolRunStartsTheFactsAfresh) {
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  const TestFailure after_check = failure_of([&] {
    // This check holds after looking at `a`, so that look must not turn up beside the next
    // failure.
    check(!path_exists(a), "a is absent");
    check(false, "fails without looking");
  });
  // front() is evaluated only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(after_check.facts.empty()) << after_check.facts.front();
  const TestFailure after_run = failure_of([&] {
    (void)path_exists(a);
    // The test starts no program: a made-up command and an empty outcome are logged as a run.
    log_run(Command{"/bin/true", {}, {}}, "", RunOutcome(ProcessOutput{}));
    check(path_exists(b), "b is there");
  });
  ASSERT_FALSE(after_run.facts.empty());
  // Had the look at `a` survived the run, it would come first here.
  EXPECT_EQ(after_run.facts[0], "  looked at " + q(b) + ": absent");
  // At most kFactsKept, the last ones.
  const TestFailure many = failure_of([&] {
    for (int i = 0; i < 20; ++i) (void)path_exists(dir.path() / std::to_string(i));
    check(false, "too many looks");
  });
  ASSERT_FALSE(many.facts.empty());
  // Of the looks at 0 to 19, those at 0 to 11 are dropped and 12 is the oldest left.
  EXPECT_EQ(many.facts[0], "  looked at " + q(dir.path() / "12") + ": absent");
}

TEST(FactsTest, AQueryIsShownWithItsDatabase) {
  trace_queries_as_facts();
  const TempDir dir = std::move(TempDir::create()).value();
  const fs::path db_path = dir.path() / "spool.db";
  const TestFailure f = failure_of([&] {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from the lambda alone, not from the test.
    ASSERT_EQ(sqlite3_open(path_to_utf8(db_path).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr);
    // A check that holds drops the CREATE TABLE statement from the facts, leaving the SELECT as
    // the one query to show.
    check(true, "made");
    sqlite3_exec(db, "SELECT COUNT(*) FROM t WHERE x = 1", nullptr, nullptr, nullptr);
    // Closed before the failing check, which throws and would skip a close placed after it. The
    // facts must therefore outlast the connection.
    sqlite3_close(db);
    check_eq(0, 1, "one row");
  });
  // Read from the file rather than written as a number, since it depends on SQLite's page size.
  const auto size = fs::file_size(db_path);
  EXPECT_EQ(f.facts, (std::vector<std::string>{
                         "  the figure counts the rows of: SELECT COUNT(*) FROM t WHERE x = 1",
                         "  in the database " + q(db_path) + ", a file of " + std::to_string(size) +
                             " bytes"}));
  EXPECT_EQ(f.report, "one row\n  actual: 0\nexpected: 1");
}

TEST(FactsTest, OutsideTextIsEscapedAndBounded) {
  // A name's invalid bytes are shown one by one, so that two names are told apart.
  EXPECT_EQ(outside_text("a\nb\tc\x1b[0m\x9b"), "a\\nb\\tc\\x1B[0m\\x9B");
  // The dots come on top of the bound: were it 10, 20 bytes would give 10 and "...", 13 in all.
  EXPECT_EQ(outside_text(std::string(kOutsideTextBytes + 10, 'x')),
            std::string(kOutsideTextBytes, 'x') + "...");
  // A character is never cut in half.
  const std::string cut = outside_text(std::string(kOutsideTextBytes - 1, 'x') + "\xc3\xa9");
  // The two-byte character begins on the last byte allowed. Were the bound 10, it would take bytes
  // 10 and 11, so it is left out whole and nine x remain.
  EXPECT_EQ(cut, std::string(kOutsideTextBytes - 1, 'x') + "...");
}

#ifndef _WIN32
TEST(EnvStartTest, AScriptEnvCannotStartIsNamedWithTheCodeItMayHaveCaused) {
  const TempDir dir = std::move(TempDir::create()).value();
  const auto script = [&](const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    // EXPECT, not ASSERT: the lambda returns a path, and ASSERT works only where the function
    // returns void.
    EXPECT_TRUE(write_file(p, text).ok());
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  // The system ends the first line at the newline alone, so the carriage return becomes part of
  // the program's name.
  const fs::path crlf = script("crlf", "#!/usr/bin/env sh\r\necho hi\r\n");
  const fs::path missing = script("missing", "#!/usr/bin/env no-such-program-here -x\nexit 0\n");
  // env finds sh here and the script itself exits with 127, so the code alone must not bring the
  // hint.
  const fs::path fine = script("fine", "#!/usr/bin/env sh\nexit 127\n");
  const fs::path direct = script("direct", "#!/bin/sh\nexit 127\n");
  // Fixed, so that the expected texts do not depend on the environment the tests run in. It must
  // lead to sh for `fine` to get no hint.
  const std::string path = "/usr/bin:/bin";
  EXPECT_EQ(describe_env_start(crlf, 127, path),
            q(crlf) +
                " starts with '#!/usr/bin/env sh\\r': its line ends with a carriage return "
                "(CRLF line ends), so env looks for a program named 'sh\\r', and finds "
                "none; the exit code 127 may be env's, not the tool's");
  EXPECT_EQ(describe_env_start(missing, 127, path),
            q(missing) +
                " starts with '#!/usr/bin/env no-such-program-here -x': no "
                "'no-such-program-here' is on the run's PATH ('/usr/bin:/bin'); the "
                "exit code 127 may be env's, not the tool's");
  EXPECT_EQ(describe_env_start(fine, 127, path), std::nullopt) << "a tool's own 127";
  EXPECT_EQ(describe_env_start(direct, 127, path), std::nullopt) << "no env on the line";
  EXPECT_EQ(describe_env_start(crlf, 1, path), std::nullopt) << "not env's code";
  // The file was never made: a script that cannot be read gives no hint rather than an error.
  EXPECT_EQ(describe_env_start(dir.path() / "none", 127, path), std::nullopt);
  // No PATH at all is worded differently from a PATH that lacks the program.
  EXPECT_EQ(describe_env_start(missing, 127, std::nullopt),
            q(missing) +
                " starts with '#!/usr/bin/env no-such-program-here -x': env looks "
                "for 'no-such-program-here' without a PATH, and finds none; the exit "
                "code 127 may be env's, not the tool's");
}
#endif

}  // namespace
}  // namespace harness
