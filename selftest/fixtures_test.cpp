// What the suite hands a tool, byte for byte: the suite is built against kiv_recorder, which keeps
// a copy of the sandbox and its arguments, input and environment for every run, and this test
// compares the copies with the texts the tool is promised.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <regex>

#include "build_paths.hpp"
#include "harness/fs.hpp"
#include "harness/process.hpp"
#include "harness/tempdir.hpp"

namespace {
namespace fs = std::filesystem;

// One expected run of the tool. The recorder's directory for it is named from session and
// subcommand, so that pair must differ between rows.
struct ToolRun {
  std::string session;  // the record's name prefix
  std::string subcommand;
  std::string agent;
  std::vector<std::string> extra_entries;  // beyond the fixed tree, relative to the perch
};

// SpoolHoldsOnePendingRowUnderTheExactSchema picks the msg-agent row as kRuns[1], so keep it
// second when adding or reordering rows.
const ToolRun kRuns[] = {
    {"test-session-empty-001", "hook-check", "empty-agent", {}},
    {"test-session-msg-002", "hook-check", "msg-agent", {".has-messages", "spool.db"}},
    {"test-session-idle-003", "hook-check", "idle-agent", {".idle-ready"}},
    {"test-session-idle-004", "hook-idle", "idle-set-agent", {}},
    {"test-session-idle-drain-005", "hook-idle", "idle-drain-agent", {"inbox/*.msg"}},
    {"test-session-cache-006", "hook-check", "cache-agent", {}},
    // The suite's own KIV_SESSION_ID reaches deliver unchanged; the hooks get their own.
    {"suite-own-session", "deliver", "chain-agent", {}},
};

std::string read(const fs::path& p) {
  return harness::read_file(p).value();
}

// The recorder's "NAME=value" lines.
std::map<std::string, std::string> read_env(const fs::path& p) {
  // Each line splits at its first '=', so "A=b=c" gives A the value "b=c". A line without '=' maps
  // to itself, because npos + 1 wraps to 0. A repeated name keeps its last value. The text must
  // end in a newline, since the loop advances to one past the newline it finds.
  std::map<std::string, std::string> vars;
  const std::string text = read(p);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    vars[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    at = end + 1;
  }
  return vars;
}

// The suite runs once for the whole fixture, and the tests then only read what it left, so they
// can run in any order.
class FixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    records_ = new harness::TempDir(std::move(harness::TempDir::create()).value());
    temp_ = new harness::TempDir(std::move(harness::TempDir::create()).value());
    // The system's temp dir: TMPDIR on POSIX, TMP (then TEMP) on Windows.
    const std::string temp = harness::path_to_utf8(temp_->path());
    // The three temp variables name one directory, so the same command serves both systems. HOME
    // is a decoy: a run that inherited it instead of getting a sandbox home would fail the checks
    // on HOME. RECORDER_PROBE shows that the suite passes on variables it does not set itself.
    const harness::Command suite{kRecorderSuite,
                                 {"--test-threads", "7"},
                                 {{"RECORD_DIR", harness::path_to_utf8(records_->path())},
                                  {"TMPDIR", temp},
                                  {"TMP", temp},
                                  {"TEMP", temp},
                                  {"HOME", "/suite/own/home"},
                                  {"KIV_SESSION_ID", "suite-own-session"},
                                  {"RECORDER_PROBE", "inherited as is"}}};
    auto outcome = harness::run_process(suite, "", std::chrono::seconds(120));
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    // Kept so that a missing record can be reported together with what the suite printed. The
    // suite's exit status is not asserted here.
    suite_output_ = new std::string(outcome.output().out.bytes);
  }
  // If SetUpTestSuite stopped at its assertion, suite_output_ is still null, and deleting null
  // does nothing.
  static void TearDownTestSuite() {
    delete records_;
    delete temp_;
    delete suite_output_;
  }

  // The first row gives "test-session-empty-001-hook-check".
  static fs::path record(const ToolRun& run) {
    return records_->path() / (run.session + "-" + run.subcommand);
  }

  static harness::TempDir* records_;
  static harness::TempDir* temp_;
  static std::string* suite_output_;
};
harness::TempDir* FixturesTest::records_ = nullptr;
harness::TempDir* FixturesTest::temp_ = nullptr;
std::string* FixturesTest::suite_output_ = nullptr;

// Lists files and directories alike, without the root itself. Forward slashes make the names
// comparable on Windows, and sorting is needed because the iteration order is unspecified.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    entries.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(FixturesTest, EveryTestRanTheToolOnceAndLeftNoSandbox) {
  for (const auto& run : kRuns)
    EXPECT_TRUE(fs::is_directory(record(run))) << run.session << "\n" << *suite_output_;
  // The records live in a separate directory, so this one can be required to be empty while the
  // copies stay readable.
  EXPECT_TRUE(fs::is_empty(temp_->path())) << "sandboxes left behind";
}

TEST_F(FixturesTest, SandboxHoldsExactlyTheFixtureTree) {
  for (const auto& run : kRuns) {
    const fs::path home = record(run) / "home";
    const std::string perch = ".zel/kivery/" + run.agent;
    // Parent directories have entries of their own because tree() lists them too.
    std::vector<std::string> expected = {".claude",
                                         ".claude/LIVE_AGENT_IDS.json",
                                         ".claude/settings.json",
                                         ".zel",
                                         ".zel/kivery",
                                         perch,
                                         perch + "/inbox",
                                         perch + "/info.json",
                                         perch + "/ready"};
    std::vector<std::string> actual = tree(home);
    for (const auto& extra : run.extra_entries) {
      if (extra == "inbox/*.msg") {
        // The one message file: nanoseconds since the epoch, then "-99999.msg".
        const auto it = std::find_if(actual.begin(), actual.end(), [&](const std::string& e) {
          return e.starts_with(perch + "/inbox/");
        });
        // Guards the dereferences of it below. A failure ends the whole test, so later runs go
        // unchecked.
        ASSERT_NE(it, actual.end());
        // 7 is the length of "/inbox/". For idle-drain-agent the perch has 28 characters, so the
        // file name starts at offset 35.
        const std::string name = it->substr(perch.size() + 7);
        // Nanoseconds since the epoch have had 19 digits since 2001 and will until 2286.
        EXPECT_TRUE(std::regex_match(name, std::regex("[1-9][0-9]{18}-99999\\.msg"))) << name;
        EXPECT_EQ(read(home / *it), "__REPLY_TO__:late-sender\nLate message for idle drain");
        // 24 bytes of header, one newline and 27 bytes of body: no carriage return and no newline
        // at the end.
        EXPECT_EQ(fs::file_size(home / *it), 52u);
        // The name changes from run to run, so the one found is taken over as expected. A second
        // file in the inbox would still make the lists differ.
        expected.push_back(*it);
      } else {
        expected.push_back(perch + "/" + extra);
        if (extra.starts_with(".")) {
          EXPECT_EQ(fs::file_size(home / perch / extra), 0u);
        }
      }
    }
    // The extras were appended at the end, while actual is already sorted. Comparing whole lists
    // catches both missing and unexpected entries.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actual, expected) << run.session;
    EXPECT_EQ(fs::file_size(home / perch / "ready"), 0u);
  }
}

TEST_F(FixturesTest, SettingsAndDescriptorTexts) {
  // settings.json shows the tool's path with forward slashes (a Windows path has backslashes).
  std::string tool(kRecorderTool);
  std::replace(tool.begin(), tool.end(), '\\', '/');
  for (const auto& run : kRuns) {
    const fs::path home = record(run) / "home";
    const std::string settings = read(home / ".claude/settings.json");
    EXPECT_EQ(settings,
              "{\"env\":{\"KIV\":\"" + tool + "\",\"LIVE\":\"" + tool + " live\"},\"hooks\":{}}");
    // The fixed text is 44 bytes and the path appears twice, so a 10-byte path gives 64.
    EXPECT_EQ(settings.size(), 44 + 2 * tool.size());
    EXPECT_EQ(read(home / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");

    const std::string pid = read_env(record(run) / "env")["PARENT_PID"];  // the suite's own
    // The deliver record is named after the KIV_SESSION_ID the tool received, which is the suite's
    // own, while info.json carries the chain test's session id. For the hooks the two are the
    // same.
    const std::string session =
        run.subcommand == "deliver" ? "test-session-chain-007" : run.session;
    EXPECT_EQ(read(home / ".zel/kivery" / run.agent / "info.json"),
              "{\"kiv_id\":\"" + run.agent +
                  "\",\"started\":\"12:00:00 PDT\",\"mode\":\"listen\",\"pid\":" + pid +
                  ",\"session_id\":\"" + session + "\",\"state\":\"listener\"}");
  }
}

TEST_F(FixturesTest, ArgumentsInputAndEnvironmentOfEachRun) {
  for (const auto& run : kRuns) {
    const fs::path dir = record(run);
    // The recorder writes one argument per line, each ended by a newline.
    std::string expected_input, expected_args = run.subcommand + "\n";
    if (run.subcommand == "hook-check") expected_input = "{\"session_id\":\"" + run.session + "\"}";
    if (run.subcommand == "hook-idle") {
      expected_input = "{\"session_id\":\"" + run.session + "\",\"hook_event_name\":\"Stop\"}";
    }
    if (run.subcommand == "deliver") {
      expected_input = "Chain test message\n";
      expected_args = "deliver\nchain-agent\ntest-sender\n";
    }
    // Compared with the path as built, without the slash conversion that settings.json needs.
    EXPECT_EQ(read(dir / "program"), kRecorderTool);  // KIV_BIN, spawned as is
    EXPECT_EQ(read(dir / "stdin"), expected_input);
    EXPECT_EQ(read(dir / "args"), expected_args);

    // Not const, because operator[] inserts. A variable the tool did not get reads as an empty
    // string and fails its check below.
    auto env = read_env(dir / "env");
    const std::string home = env["HOME"];
    EXPECT_TRUE(std::regex_match(harness::path_to_utf8(fs::path(home).filename()),
                                 std::regex("\\.tmp[A-Za-z0-9]{6}")))
        << home;
    // Together with the name pattern above, this places the home directly inside the suite's temp
    // dir, for example as ".tmpAb3xYz".
    EXPECT_EQ(fs::path(home).parent_path(), temp_->path());
    EXPECT_EQ(env["USERPROFILE"], home);
    EXPECT_EQ(env["ZEL_HOME"], harness::path_to_utf8(fs::path(home) / ".zel"));
    EXPECT_EQ(env["KIV_SESSION_ID"], run.session);
    EXPECT_EQ(env["RECORDER_PROBE"], "inherited as is");
  }
}

TEST_F(FixturesTest, SpoolHoldsOnePendingRowUnderTheExactSchema) {
  const fs::path db_path = record(kRuns[1]) / "home/.zel/kivery/msg-agent/spool.db";
  sqlite3* db = nullptr;
  // Read-only mode does not create a missing file, so an absent database fails here instead of
  // opening empty.
  ASSERT_EQ(
      sqlite3_open_v2(harness::path_to_utf8(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  // Flattens the result, row after row, into one list, so a second row in messages would lengthen
  // it and fail the comparison. If the statement does not prepare, stmt stays null, the loop body
  // never runs and the list comes back empty.
  auto query = [&](const char* sql) {
    std::vector<std::string> row;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        // Each value with its storage class, so that 0 stored as text would not pass.
        row.push_back(std::string(text ? reinterpret_cast<const char*>(text) : "NULL") + ":" +
                      std::to_string(sqlite3_column_type(stmt, i)));
      }
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // statements.
    sqlite3_finalize(stmt);
    return row;
  };
  // SQLite keeps the statement as written, less its IF NOT EXISTS.
  EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            std::vector<std::string>{"CREATE TABLE messages (\n"
                                     "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                     "            from_id TEXT NOT NULL,\n"
                                     "            body TEXT NOT NULL,\n"
                                     "            created_at INTEGER NOT NULL,\n"
                                     "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
                                     "            delivered INTEGER NOT NULL DEFAULT 0\n"
                                     "        ):3"});
  // Suffixes matching what query appends: the id becomes "1:1" and the sender "friend:3".
  const std::string i = ":" + std::to_string(SQLITE_INTEGER), t = ":" + std::to_string(SQLITE_TEXT);
  EXPECT_EQ(query("SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages"),
            (std::vector<std::string>{"1" + i, "friend" + t, "Hello from integration test" + t,
                                      "0" + i, "0" + i, "0" + i}));
  sqlite3_close(db);
}

}  // namespace
