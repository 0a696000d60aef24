// hook-check's hand-over: which rows are shown, that they are marked and kept, that nothing is
// shown twice (also when hook-checks race), that a failed hand-over loses nothing, that what a
// dead hook-check left in the holding place is shown by the next one (and what a live one holds
// is not), and that the agent is told of a bad entry once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "build_paths.hpp"
#include "harness/process.hpp"
#include "kiv/limits.hpp"
#include "kiv/sys.hpp"
#include "kiv/test/fault_injection.hpp"
#include "kiv/test/test_support.hpp"

namespace kiv {
namespace {

using test::add_row;
using test::rows;

// Bodies of the <message> elements in a hook-check's output, in order.
std::vector<std::string> bodies(const std::string& output) {
  std::vector<std::string> found;
  const std::regex element("<message[^>]*>([^<]*)</message>");
  for (std::sregex_iterator it(output.begin(), output.end(), element), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// How often each `marker`-<n>| occurs in `output`, by n.
std::map<int, int> marker_counts(const std::string& output, const std::string& marker) {
  std::map<int, int> counts;
  for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    ++counts[std::atoi(output.c_str() + at + marker.size())];
  }
  return counts;
}

// A record of rows as a dead run leaves it in the holding place.
std::string record_line(std::int64_t id, const std::string& body) {
  return R"({"id":)" + std::to_string(id) + R"(,"from":"b","body":")" + body + "\"}\n";
}

class Drain : public ::testing::Test {
 protected:
  Drain() : perch_(test::make_perch(home_.kivery(), "msg-agent", "sess")) {
    env_.zel_home = home_.root();
  }

  test::Outcome check(bool broken_stdout = false) {
    return test::run_here({"hook-check"}, env_, R"({"session_id":"sess"})", broken_stdout);
  }
  // The built kiv with one system call failed or killed (fault_injection.hpp).
  test::Outcome check_with(const fault::Injection& injection) {
    return fault::run_kiv(injection, {"hook-check"}, R"({"session_id":"sess"})",
                          {{"ZEL_HOME", home_.root().string()}}, {"KIV_SESSION_ID"});
  }
  fs::path spool() const { return perch_ / "spool.db"; }
  fs::path hold() const { return perch_ / ".handover"; }
  fs::path home_root() const { return home_.root(); }
  const fs::path& perch() const { return perch_; }

 private:
  test::TempHome home_;
  fs::path perch_;
  Environment env_;
};

TEST_F(Drain, ShowsPendingUnexpiredRowsOnceOldestFirstAndKeepsThem) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  add_row(spool(), "friend", "first", 0, 0);
  add_row(spool(), "friend", "expired", now - 100, 10);
  add_row(spool(), "friend", "already shown", 0, 0, 1);
  add_row(spool(), "friend", "fresh", now, 3600);
  add_row(spool(), "other", "last", 0, 0);
  test::write_file(perch() / ".has-messages", "");
  test::write_file(perch() / ".idle-ready", "");

  const auto first = check();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(bodies(first.out), (std::vector<std::string>{"first", "fresh", "last"}));
  EXPECT_NE(first.out.find(R"(from=\"other\")"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
  EXPECT_FALSE(fs::exists(perch() / ".idle-ready"));

  std::map<std::string, std::int64_t> delivered;
  for (const auto& row : rows(spool())) delivered[row.body] = row.delivered;
  EXPECT_EQ(delivered,
            (std::map<std::string, std::int64_t>{
                {"first", 1}, {"expired", 0}, {"already shown", 1}, {"fresh", 1}, {"last", 1}}));

  const auto second = check();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
}

TEST_F(Drain, NothingPendingPrintsNothingAndCreatesNoSpool) {
  test::write_file(perch() / ".idle-ready", "");
  const auto outcome = check();
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_FALSE(fs::exists(perch() / ".idle-ready"));
}

TEST_F(Drain, FailedOutputKeepsEveryMessageForTheNextPrompt) {
  add_row(spool(), "friend", "from the spool", 0, 0);
  test::write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:late\nfrom the inbox");
  test::write_file(perch() / ".has-messages", "");

  const auto failed = check(/*broken_stdout=*/true);
  EXPECT_EQ(failed.code, 0);
  EXPECT_NE(failed.err.find("kiv: "), std::string::npos);
  EXPECT_EQ(rows(spool()).at(0).delivered, 0);
  EXPECT_TRUE(fs::exists(perch() / "inbox" / "1-1.msg"));
  EXPECT_TRUE(fs::exists(perch() / ".has-messages")) << "the flag still tells of waiting messages";

  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"from the spool", "from the inbox"}));
}

TEST_F(Drain, RacingHookChecksShowEachMessageExactlyOnce) {
  constexpr int kRows = 60, kFiles = 30, kCheckers = 4;
  for (int i = 0; i < kRows; ++i) add_row(spool(), "friend", "row-" + std::to_string(i), 0, 0);
  for (int i = 0; i < kFiles; ++i) {
    test::write_file(perch() / "inbox" / (std::to_string(1000 + i) + "-1.msg"),
                     "__REPLY_TO__:f\nfile-" + std::to_string(i));
  }
  test::StartGate start(kCheckers);
  std::vector<test::Outcome> outcomes(kCheckers);
  std::vector<std::thread> checkers;
  for (int c = 0; c < kCheckers; ++c) {
    checkers.emplace_back([&, c] {
      start.arrive_and_wait();
      outcomes[c] = check();
    });
  }
  for (std::thread& t : checkers) t.join();

  std::map<std::string, int> seen;
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.err, "");
    for (const std::string& body : bodies(outcome.out)) ++seen[body];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows + kFiles));
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  for (const auto& row : rows(spool())) EXPECT_EQ(row.delivered, 1) << row.body;
}

TEST_F(Drain, WhatADeadRunLeftComesFirstAndIsFinished) {
  // A run that died after claiming a file and recording a row, and holds no lock any more.
  const fs::path hold = perch() / ".handover";
  fs::create_directories(hold);
  test::write_file(hold / "100-1~000000~7-1.msg", "__REPLY_TO__:a\nclaimed by the dead");
  test::write_file(hold / "100-1~000001~spool",
                   R"({"id":99,"from":"b","body":"recorded by the dead"})"
                   "\n");
  const std::int64_t pending = add_row(spool(), "c", "still pending", 0, 0);
  test::write_file(perch() / "inbox" / "9-1.msg", "__REPLY_TO__:d\nfresh file");

  const auto outcome = check();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(bodies(outcome.out),
            (std::vector<std::string>{"claimed by the dead", "recorded by the dead",
                                      "still pending", "fresh file"}));
  EXPECT_TRUE(fs::is_empty(hold));
  EXPECT_EQ(test::read_file(perch() / "delivered" / "7-1.msg"),
            "__REPLY_TO__:a\nclaimed by the dead");
  EXPECT_TRUE(fs::exists(perch() / "delivered" / "9-1.msg"));
  EXPECT_EQ(rows(spool()).at(0).id, pending);
  EXPECT_EQ(rows(spool()).at(0).delivered, 1);
  EXPECT_EQ(check().out, "");
}

TEST_F(Drain, ARecordOfRowsStillPendingIsShownOnce) {
  // The dead run recorded the row but never committed it as delivered.
  const std::int64_t id = add_row(spool(), "b", "recorded, not committed", 0, 0);
  const fs::path hold = perch() / ".handover";
  fs::create_directories(hold);
  test::write_file(hold / "100-1~000000~spool",
                   R"({"id":)" + std::to_string(id) +
                       R"(,"from":"b","body":"recorded, not committed"})"
                       "\n");
  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"recorded, not committed"}));
  EXPECT_TRUE(fs::is_empty(hold));
}

// Hook-checks killed between their record and their commit leave records of rows that a later
// run records again; the one that commits may die before its output too.  Each row is shown once
// however many records name it, and a row still pending is shown from the spool alone, even when
// it is not handed over this time.
TEST_F(Drain, ARowThatSeveralDeadRunsRecordedIsShownOnce) {
  const std::int64_t committed = add_row(spool(), "b", "committed", 0, 0, 1);
  const std::int64_t pending = add_row(spool(), "b", "pending", 0, 0);
  fs::create_directories(hold());
  for (const char* run : {"100-1", "101-1", "102-1"}) {
    test::write_file(hold() / (std::string(run) + "~000000~spool"),
                     record_line(committed, "committed") + record_line(pending, "pending"));
  }
  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"committed", "pending"}));
  EXPECT_TRUE(fs::is_empty(hold()));
  EXPECT_EQ(check().out, "");
}

// A recovery killed part way through a dead run's records leaves them under two runs' names:
// some under the dead run's, the rest under its own, newer than every run it took locks of, and
// those locks stay behind.  With more dead runs between the two than one recovery takes locks of,
// the copies of a row lie on either side of that bound, in records of rows already committed.
// Each row is still shown once, over however many prompts the runs take.
TEST_F(Drain, CopiesOfARowOnEitherSideOfTheBoundOnDeadRunsAreShownOnce) {
  constexpr int kRuns = 200;
  fs::create_directories(hold());
  for (int n = 0; n < kRuns; ++n) {
    test::write_file(hold() / (std::to_string(1000 + n) + "-1.lock"), "");
  }
  // The two runs holding a copy of a row, and whether the row was committed.
  struct Copies {
    int first, second;
    const char* body;
    int delivered;
  };
  const Copies table[] = {{0, 199, "first and last", 1},
                          {70, 150, "second prompt and later", 1},
                          {63, 64, "either side of one bound", 1},
                          {1, 198, "still pending", 0}};
  std::map<std::string, int> seen;
  for (const Copies& row : table) {
    const std::int64_t id = add_row(spool(), "b", row.body, 0, 0, row.delivered);
    for (const int n : {row.first, row.second}) {
      test::write_file(hold() / (std::to_string(1000 + n) + "-1~00000" +
                                 std::to_string(n == row.first ? 1 : 0) + "~spool"),
                       record_line(id, row.body));
    }
    seen[row.body] = 0;
  }
  // A prompt that finds only locks shows nothing, so the prompts go on while anything is left.
  for (int prompt = 0; prompt < 20 && !fs::is_empty(hold()); ++prompt) {
    const auto outcome = check();
    EXPECT_EQ(outcome.err, "");
    for (const std::string& body : bodies(outcome.out)) ++seen[body];
  }
  EXPECT_EQ(check().out, "");
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
  EXPECT_TRUE(fs::is_empty(hold()));
  for (const auto& row : rows(spool())) EXPECT_EQ(row.delivered, 1) << row.body;
}

// The kills that once made one message appear three times in one document: two hook-checks
// killed at their record's flush (recorded, not committed), one at its output (committed, not
// shown).  The message was never shown, so the next document shows it once.
TEST_F(Drain, KillsBeforeCommitAndBeforeOutputStillShowAMessageOnce) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  add_row(spool(), "b", "M1", 0, 0);
  for (int i = 0; i < 2; ++i) {
    const auto killed = check_with({fault::kSyncCall, "", "signal=KILL", 1});
    EXPECT_EQ(killed.out, "");
  }
  EXPECT_EQ(rows(spool()).at(0).delivered, 0);
  // Its first write is the record, its second the document.
  if (fault::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's runtime makes writes of its own";
  const auto killed = check_with({"write", "", "signal=KILL", 2});
  EXPECT_EQ(killed.out, "");
  EXPECT_EQ(rows(spool()).at(0).delivered, 1);
  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"M1"}));
  EXPECT_EQ(check().out, "");
  EXPECT_TRUE(fs::is_empty(hold()));
}

// Messages dead runs left count against what one hook-check hands over: 40 files of half a MiB
// come over two prompts, the flag up while any wait, each shown once.
TEST_F(Drain, WhatDeadRunsLeftCountsAgainstTheBoundOfOneHandOver) {
  fs::create_directories(hold());
  constexpr int kFiles = 40;
  for (int n = 0; n < kFiles; ++n) {
    const std::string run = std::to_string(100 + n) + "-1";
    test::write_file(
        hold() / (run + "~000000~" + std::to_string(n) + "-1.msg"),
        "__REPLY_TO__:a\nleft-" + std::to_string(n) + "|" + std::string(512 * 1024, 'x'));
  }
  std::map<int, int> seen;
  int prompts = 0;
  for (; prompts < 10; ++prompts) {
    const auto outcome = check();
    EXPECT_EQ(outcome.err, "");
    if (outcome.out.empty()) break;
    EXPECT_LE(outcome.out.size(), (16u << 20) + (1u << 20)) << "prompt " << prompts;
    for (const auto& [n, times] : marker_counts(outcome.out, "left-")) seen[n] += times;
    EXPECT_EQ(fs::exists(perch() / ".has-messages"), seen.size() < kFiles) << "prompt " << prompts;
  }
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << n;
  EXPECT_TRUE(fs::is_empty(hold()));
}

// The whole document stays within its bound however much its bodies grow when escaped (an
// apostrophe is six bytes once in markup, a control character six once in JSON, a byte that is
// not UTF-8 three), from the inbox and from the spool alike; each message is shown once over the
// prompts that follow, and the flag stays up while any waits.  Many bad entries make a notice
// that is cut, not one that outgrows the document.
TEST(DrainBound, TheDocumentStaysWithinItsBoundWhateverTheBodiesHold) {
  const struct {
    const char* what;
    std::string unit;  // a body is this, repeated to 1 MiB
    bool spool;
  } cases[] = {
      {"apostrophes", "'", false},
      {"control characters", "\x01", false},
      {"bytes not UTF-8", "\xff", false},
      {"two-byte UTF-8", "\xc3\xa9", false},
      {"apostrophes in spool rows", "'", true},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    const fs::path perch = test::make_perch(home.kivery(), "msg-agent", "sess");
    constexpr int kMessages = 17;
    for (int n = 0; n < kMessages; ++n) {
      std::string body = "m" + std::to_string(n) + "|";
      while (body.size() + c.unit.size() <= kMaxBodyBytes) body += c.unit;
      if (c.spool) {
        add_row(perch / "spool.db", "b", body, 0, 0);
      } else {
        test::write_file(perch / "inbox" / (std::to_string(n + 1) + "-1.msg"),
                         "__REPLY_TO__:a\n" + body);
      }
    }
    for (int n = 0; n < 2000; ++n) {  // bad entries whose names alone are over 400 KB
      fs::create_directories(perch / "inbox" /
                             (std::string(200, 'd') + std::to_string(n) + ".msg"));
    }
    Environment env;
    env.zel_home = home.root();
    std::map<int, int> seen;
    bool told = false;
    for (int prompt = 0; prompt < 20 && seen.size() < kMessages; ++prompt) {
      const test::Outcome run = test::run_here({"hook-check"}, env, R"({"session_id":"sess"})");
      EXPECT_LE(run.out.size(), kMaxDocumentBytes) << c.what << ", prompt " << prompt;
      told = told || run.out.find(" more</kiv_notice>") != std::string::npos;
      for (const auto& [n, times] : marker_counts(run.out, ">m")) seen[n] += times;
      EXPECT_EQ(fs::exists(perch / ".has-messages"), seen.size() < kMessages)
          << c.what << ", prompt " << prompt;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages)) << c.what;
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << c.what << ": m" << n;
    EXPECT_TRUE(told) << c.what << ": no notice cut short of its 2,000 entries";
  }
}

// A spool whose lock another process holds past the wait (BEGIN EXCLUSIVE, in either journal
// mode: in WAL mode the reads pass and the drain's write waits) is busy, not bad: the hook-check
// shows what it could, names the spool on stderr only, tells the agent nothing, and leaves
// .has-messages up; the next prompt shows the row.
TEST_F(Drain, ASpoolLockedPastTheWaitIsNotABadEntry) {
  for (const char* mode : {"delete", "wal"}) {
    const std::string body = std::string("row kept while locked, ") + mode;
    add_row(spool(), "b", body, 0, 0);
    test::set_journal_mode(spool(), mode);
    test::write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:a\nfile beside it");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(spool().string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const test::Outcome locked =
        test::run_kiv({"hook-check"}, R"({"session_id":"sess"})",
                      {{"ZEL_HOME", home_root().string()}}, {"KIV_SESSION_ID"});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(locked.code, 0) << mode;
    EXPECT_EQ(bodies(locked.out), (std::vector<std::string>{"file beside it"})) << mode;
    EXPECT_EQ(locked.out.find("kiv_notice"), std::string::npos) << mode << ": " << locked.out;
    EXPECT_NE(locked.err.find("spool.db: database is locked"), std::string::npos) << locked.err;
    EXPECT_TRUE(fs::exists(perch() / ".has-messages")) << mode;
    const test::Outcome next = check();
    EXPECT_EQ(bodies(next.out), (std::vector<std::string>{body})) << mode;
    EXPECT_EQ(next.err, "") << mode;
    EXPECT_EQ(next.out.find("kiv_notice"), std::string::npos) << mode << ": " << next.out;
    EXPECT_FALSE(fs::exists(perch() / ".has-messages")) << mode;
  }
}

// A file shown whose move on to delivered/ fails (delivered/ unwritable) is not offered again: the
// failure is told once, later runs try the move again quietly, and it moves on once it can.
TEST_F(Drain, AShownFileThatCannotMoveOnIsNotShownAgain) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  test::write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:a\nonce only");
  // The claim is the first rename that names 1-1.msg, the move on to delivered/ the second.
  const auto shown = check_with({fault::kMoveCall, "1-1.msg", "error=EACCES", 2});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(bodies(shown.out), (std::vector<std::string>{"once only"}));
  EXPECT_NE(shown.err.find("cannot move"), std::string::npos) << shown.err;
  EXPECT_EQ(std::count(shown.err.begin(), shown.err.end(), '\n'), 1) << shown.err;
  for (int run = 0; run < 2; ++run) {
    const auto still = check_with({fault::kMoveCall, "1-1.msg", "error=EACCES", 1});
    EXPECT_EQ(still.code, 0);
    EXPECT_EQ(still.out, "") << "not shown again";
    EXPECT_EQ(still.err, "") << "told once";
  }
  EXPECT_FALSE(fs::exists(perch() / "delivered" / "1-1.msg"));
  const auto mended = check();
  EXPECT_EQ(mended.out, "");
  EXPECT_EQ(mended.err, "");
  EXPECT_EQ(test::read_file(perch() / "delivered" / "1-1.msg"), "__REPLY_TO__:a\nonce only");
  EXPECT_TRUE(fs::is_empty(hold()));
}

// The same when delivered/ cannot even be made (a perch that takes no new directory): a file a
// dead run left is shown once, and waits, marked shown, until delivered/ can be made.
TEST_F(Drain, AShownFileWaitsForADeliveredDirectoryThatCannotBeMade) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  fs::create_directories(hold());
  test::write_file(hold() / "100-1~000000~7-1.msg", "__REPLY_TO__:a\nleft by the dead");
  const fault::Injection no_mkdir{"mkdirat", "delivered", "error=EACCES", 1};
  const auto shown = check_with(no_mkdir);
  EXPECT_EQ(bodies(shown.out), (std::vector<std::string>{"left by the dead"}));
  EXPECT_NE(shown.err.find("cannot be used"), std::string::npos) << shown.err;
  const auto again = check_with(no_mkdir);
  EXPECT_EQ(bodies(again.out), std::vector<std::string>{}) << "not shown again";
  EXPECT_EQ(again.err.find("cannot move"), std::string::npos) << "told once: " << again.err;
  EXPECT_EQ(check().out, "");
  EXPECT_EQ(test::read_file(perch() / "delivered" / "7-1.msg"), "__REPLY_TO__:a\nleft by the dead");
  EXPECT_TRUE(fs::is_empty(hold()));
}

// On a full disk the record of rows cannot be made, so the rows stay pending; the flag that was
// lowered first goes up again, since they still wait.
TEST_F(Drain, RowsThatCouldNotBeTakenRaiseTheFlagAgain) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  add_row(spool(), "b", "waits", 0, 0);
  test::write_file(perch() / ".has-messages", "");
  const auto full = check_with({fault::kSyncCall, "", "error=ENOSPC", 1});
  EXPECT_EQ(full.code, 0);
  EXPECT_EQ(full.out, "");
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(rows(spool()).at(0).delivered, 0);
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"waits"}));
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
}

#ifndef _WIN32
// Thousands of dead runs cost bounded descriptors and bounded work a prompt: under a descriptor
// limit far below their number, every message they left comes over a few prompts, each once.
TEST_F(Drain, ManyDeadRunsAreClearedWithBoundedDescriptorsOverAFewPrompts) {
  constexpr int kRuns = 300;
  fs::create_directories(hold());
  for (int n = 0; n < kRuns; ++n) {
    const std::string run = std::to_string(1000 + n) + "-1";
    test::write_file(hold() / (run + ".lock"), "");
    test::write_file(hold() / (run + "~000000~" + std::to_string(n) + "-1.msg"),
                     "__REPLY_TO__:a\ndead-" + std::to_string(n) + "|");
  }
  const harness::Command limited{"/bin/sh",
                                 {"-c", "ulimit -n 100 && exec \"$0\" hook-check", kReferenceKiv},
                                 {{"ZEL_HOME", home_root().string()}},
                                 {"KIV_SESSION_ID"}};
  std::map<int, int> seen;
  int prompts = 0;
  for (; prompts < 20; ++prompts) {
    harness::RunOutcome run =
        harness::run_process(limited, R"({"session_id":"sess"})", std::chrono::seconds(60));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.output().exit_code, 0);
    EXPECT_EQ(run.output().err.bytes, "") << "prompt " << prompts;
    const std::string& out = run.output().out.bytes;
    if (out.empty()) break;
    for (const auto& [n, times] : marker_counts(out, "dead-")) seen[n] += times;
  }
  EXPECT_GT(prompts, 1) << "bounded work: not all in one prompt";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << n;
  EXPECT_TRUE(fs::is_empty(hold()));
}
#endif

// A perch that cannot keep the memory of what the agent was told (read-only) still tells it once:
// the data root remembers instead.
TEST_F(Drain, AReadOnlyPerchTellsOfABadEntryOnce) {
  if (const auto why = fault::unavailable()) GTEST_SKIP() << *why;
  test::write_file(perch() / "inbox" / "big.msg", "");
  fs::resize_file(perch() / "inbox" / "big.msg", 2u << 20);
  const fault::Injection read_only{"renameat", ".kiv-noticed", "error=EROFS", 1};
  const std::string notice = "1 message could not be read: inbox/big.msg: larger than its size";
  const auto first = check_with(read_only);
  EXPECT_NE(first.out.find(notice), std::string::npos) << first.out;
  EXPECT_FALSE(fs::exists(perch() / ".kiv-noticed"));
  for (int run = 0; run < 2; ++run) {
    const auto again = check_with(read_only);
    EXPECT_EQ(again.out, "") << "told once";
    EXPECT_NE(again.err.find("big.msg: larger than its size bound"), std::string::npos);
  }
}

// A left-over it cannot read may hold messages found nowhere else (rows already marked delivered):
// it is never removed or moved on, and the rest is handed over as usual.
TEST_F(Drain, WhatADeadRunLeftThatCannotBeReadStaysAndIsTold) {
  const fs::path hold = perch() / ".handover";
  fs::create_directories(hold);
  test::write_file(hold / "100-1~000000~spool", "");
  fs::resize_file(hold / "100-1~000000~spool", std::uintmax_t{1} << 30);  // sparse, over the bound
  test::write_file(hold / "100-1~000001~7-1.msg", "__REPLY_TO__:a\nclaimed by the dead");
  add_row(spool(), "c", "still pending", 0, 0);
  const std::string notice = "1 message could not be read: .handover/spool: larger than its size";

  const auto first = check();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(bodies(first.out), (std::vector<std::string>{"claimed by the dead", "still pending"}));
  EXPECT_NE(first.out.find(notice), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("larger than its size bound"), std::string::npos) << first.err;
  const auto kept = [&] {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(hold)) {
      if (entry.path().filename().string().find('~') != std::string::npos) {
        sizes.push_back(entry.file_size());
      }
    }
    return sizes;
  };
  EXPECT_EQ(kept(), (std::vector<std::uintmax_t>{std::uintmax_t{1} << 30}));

  const auto second = check();
  EXPECT_EQ(second.out, "") << "told once";
  EXPECT_NE(second.err.find("larger than its size bound"), std::string::npos) << "named again";
  EXPECT_EQ(kept(), (std::vector<std::uintmax_t>{std::uintmax_t{1} << 30}));
}

// Without its holding place a hook-check can hand nothing over safely: it hands over nothing, says
// why once, and leaves the messages and their flag as they are until the place is mended.
TEST_F(Drain, ABadHoldingPlaceHoldsEverythingBackAndIsTold) {
  const struct {
    const char* what;
    const char* reason;
    void (*plant)(const fs::path& hold, const fs::path& outside);
  } cases[] = {
      {"a file", "not a directory",
       [](const fs::path& hold, const fs::path&) { test::write_file(hold, "x"); }},
#ifndef _WIN32
      {"a link outside", "a symbolic link",
       [](const fs::path& hold, const fs::path& outside) {
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, hold);
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path hold = perch() / ".handover";
    const fs::path outside = perch().parent_path().parent_path().parent_path() / "outside";
    fs::remove_all(hold);
    fs::remove_all(outside);
    fs::remove_all(perch() / "delivered");
    fs::remove(spool());
    add_row(spool(), "friend", "from the spool", 0, 0);
    test::write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:late\nfrom the inbox");
    test::write_file(perch() / ".has-messages", "");
    test::write_file(perch() / ".idle-ready", "");
    c.plant(hold, outside);

    const auto first = check();
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(bodies(first.out), std::vector<std::string>{}) << first.out;
    EXPECT_NE(first.out.find(std::string("1 message could not be read: .handover: ") + c.reason),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.err.find(std::string(".handover: ") + c.reason), std::string::npos)
        << first.err;
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
    EXPECT_EQ(rows(spool()).at(0).delivered, 0);
    EXPECT_TRUE(fs::exists(perch() / "inbox" / "1-1.msg"));
    EXPECT_TRUE(fs::exists(perch() / ".has-messages")) << "the messages are still waiting";
    EXPECT_FALSE(fs::exists(perch() / ".idle-ready"));
    if (fs::exists(outside)) {
      EXPECT_TRUE(fs::is_empty(outside));
    }

    EXPECT_EQ(check().out, "") << "told once";
    fs::remove(hold);
    EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"from the spool", "from the inbox"}));
  }
}

TEST_F(Drain, WhatALiveRunHoldsIsLeftToIt) {
  const fs::path hold = perch() / ".handover";
  fs::create_directories(hold);
  std::error_code ec;
  const sys::Dir perch_dir = sys::Dir::open_root(perch(), ec);
  const sys::Dir hold_dir = perch_dir.sub(".handover", ec);
  ASSERT_FALSE(ec);
  sys::Lock live = sys::Lock::create_held(hold_dir, "200-2.new", "200-2.lock", ec);
  ASSERT_FALSE(ec) << ec.message();
  test::write_file(hold / "200-2~000000~8-1.msg", "__REPLY_TO__:a\nheld by the living");

  EXPECT_EQ(check().out, "");
  EXPECT_TRUE(fs::exists(hold / "200-2~000000~8-1.msg"));
  live = sys::Lock();  // the run dies; its lock file stays behind
  EXPECT_EQ(bodies(check().out), (std::vector<std::string>{"held by the living"}));
  EXPECT_TRUE(fs::is_empty(hold));
}

TEST_F(Drain, TheAgentIsToldOfABadEntryOnceAndOfAReplacementAgain) {
  test::write_file(spool(), std::string(4096, 'Z'));
  test::write_file(perch() / "inbox" / "1-1.msg", "__REPLY_TO__:s\nstill delivered");
  const std::string notice = "1 message could not be read: spool.db: file is not a database";

  const auto first = check();
  EXPECT_NE(first.out.find("still delivered"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(notice), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("spool.db: file is not a database"), std::string::npos) << first.err;
  EXPECT_FALSE(fs::exists(perch() / ".has-messages")) << "only good messages raise the flag";

  const auto second = check();
  EXPECT_EQ(second.out, "") << "told once";
  EXPECT_NE(second.err.find("spool.db: file is not a database"), std::string::npos);

  fs::remove(spool());
  test::write_file(spool(), std::string(8192, 'Y'));
  EXPECT_NE(check().out.find(notice), std::string::npos) << "a new bad spool is news";
  fs::remove(spool());
  const auto healed = check();
  EXPECT_EQ(healed.out, "");
  EXPECT_EQ(healed.err, "");
  EXPECT_FALSE(fs::exists(perch() / ".kiv-noticed"));
}

}  // namespace
}  // namespace kiv
