// hook_chain: end-to-end tests of the kiv messaging tool, run exactly as the coding-agent host runs
// it.  Each test builds a throw-away home (settings, one agent perch, and whatever messages or
// sentinels the scenario needs), runs the tool's executable against it as a child process, and
// judges only what the tool returns and what it leaves on disk.
//
// The file reads top to bottom: fixtures, tool runs, scenarios, registry.  KIV_BIN, the absolute
// path of the tool, is declared in kiv_bin.hpp and defined by the build, once for each tool path.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/diagnose.hpp"
#include "harness/fs.hpp"
#include "harness/options.hpp"
#include "harness/process.hpp"
#include "harness/runner.hpp"
#include "harness/system.hpp"
#include "harness/tempdir.hpp"
#include "harness/text.hpp"
#include "harness/transcript.hpp"
#include "kiv_bin.hpp"

namespace {

namespace fs = std::filesystem;
using harness::check;
using harness::check_eq;
using harness::quoted;
using harness::require;

// ---------------------------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------------------------

// The home directory of one test.  Destroying it removes the whole sandbox, also while a failed
// test unwinds, so no test leaves anything behind.
class SandboxHome {
 public:
  explicit SandboxHome(harness::TempDir dir) : dir_(std::move(dir)) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  harness::TempDir dir_;
};

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A fixture step that could not complete ends the test with the system's error alone as its
// report.  That error ("No such file or directory") names neither the step nor the path, so the
// line just above the report, in the test's output, names both.
void log_failed_step(std::string_view step) {
  harness::log("setup step failed: " + std::string(step));
}

template <class T>
T require_step(harness::Result<T> result, std::string_view step) {
  if (!result.ok()) log_failed_step(step);
  return require(std::move(result));
}

// Writes `bytes` as the whole file at `p`.
void write_step(const fs::path& p, std::string_view bytes) {
  require_step(harness::write_file(p, bytes), "writing " + quoted(p));
}

// A fresh home holding .claude/settings.json and .claude/LIVE_AGENT_IDS.json and nothing else.
SandboxHome setup_home() {
  auto dir = harness::TempDir::create();
  if (!dir.ok()) log_failed_step("creating the sandbox in " + harness::describe_temp_directory());
  SandboxHome home(require(std::move(dir)));
  const fs::path claude = home.path() / ".claude";
  require_step(harness::create_dirs(claude), "creating " + quoted(claude));

  // Filled into a fixed text on purpose, not written as JSON: the host's own settings carry the
  // tool path with forward slashes and no escaping.
  std::string tool(kKivBin);
  std::replace(tool.begin(), tool.end(), '\\', '/');
  const std::string settings =
      "{\"env\":{\"KIV\":\"" + tool + "\",\"LIVE\":\"" + tool + " live\"},\"hooks\":{}}";
  write_step(claude / "settings.json", settings);
  write_step(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  return home;
}

fs::path kivery_of(const fs::path& home) {
  return home / ".zel" / "kivery";
}

// Lays down the perch of a listening agent: an empty inbox, its descriptor and the ready marker.
fs::path create_agent(const fs::path& home, std::string_view kiv_id, std::string_view session_id) {
  const fs::path perch = kivery_of(home) / path_from_utf8(kiv_id);
  require_step(harness::create_dirs(perch / "inbox"), "creating " + quoted(perch / "inbox"));

  nlohmann::ordered_json info;
  info["kiv_id"] = kiv_id;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  info["pid"] = harness::current_process_id();
  info["session_id"] = session_id;
  info["state"] = "listener";
  write_step(perch / "info.json", info.dump());
  write_step(perch / "ready", "");
  return perch;
}

void write_sentinel(const fs::path& perch, std::string_view name) {
  write_step(perch / name, "");
}

// The table exactly as the tool creates it; IF NOT EXISTS leaves an existing table alone.
constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// One connection to a spool database, closed when it goes away.  SQLite errors end the test as
// failed setup steps carrying SQLite's own message, with `step` named on the line above it.
class SpoolConnection {
 public:
  SpoolConnection(const fs::path& db_path, std::string step) : step_(std::move(step)) {
    const int rc = sqlite3_open_v2(
        harness::path_to_utf8(db_path).c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      // A failed open still hands back a handle, which carries the message and must be closed.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      fail_step(message);
    }
    sqlite3_busy_timeout(db_, 5000);  // wait out a lock the tool may still hold
  }
  ~SpoolConnection() { sqlite3_close(db_); }
  SpoolConnection(const SpoolConnection&) = delete;
  SpoolConnection& operator=(const SpoolConnection&) = delete;

  void execute_batch(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      fail_step(text);
    }
  }

  void insert_message(std::string_view from_id, std::string_view body, std::int64_t created_at,
                      std::int64_t ttl_seconds) {
    Statement stmt(*this,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                   "VALUES (?1, ?2, ?3, ?4)");
    sqlite3_bind_text(stmt.get(), 1, from_id.data(), static_cast<int>(from_id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt.get(), 3, created_at);
    sqlite3_bind_int64(stmt.get(), 4, ttl_seconds);
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) fail_with(rc);
  }

  std::int64_t count(const char* sql) {
    Statement stmt(*this, sql);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) fail_step("query returned no rows");
      fail_with(rc);
    }
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) {
      fail_step("query result is not an integer");
    }
    return sqlite3_column_int64(stmt.get(), 0);
  }

 private:
  class Statement {
   public:
    Statement(SpoolConnection& conn, const char* sql) {
      if (const int rc = sqlite3_prepare_v2(conn.db_, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) {
        conn.fail_with(rc);
      }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

   private:
    sqlite3_stmt* stmt_ = nullptr;
  };

  [[noreturn]] void fail_with(int rc) {
    fail_step(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }

  [[noreturn]] void fail_step(const std::string& message) const {
    log_failed_step(step_);
    harness::fail(message);
  }

  std::string step_;
  sqlite3* db_ = nullptr;
};

// Creates the perch's spool.db with one pending message and closes it again; returns its path.
// The file is written whole before the tool first opens it and is never read after a crash, so
// its commits skip the journal file and the syncs: the sandbox's file system is shared by every
// test running at once, and durable writes into a directory about to be thrown away only make
// them wait for each other.  The bytes left on disk are the same either way.
fs::path seed_spool(const fs::path& perch) {
  const fs::path db_path = perch / "spool.db";
  SpoolConnection spool(db_path, "seeding spool.db at " + quoted(db_path));
  spool.execute_batch("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY");
  spool.execute_batch(kCreateMessagesTable);
  spool.insert_message("friend", "Hello from integration test", 0, 0);
  return db_path;
}

// Decimal nanoseconds since the Unix epoch, exact for any clock reading: the whole seconds, then
// the nanoseconds of the current second padded to nine digits.
std::string epoch_nanoseconds_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) harness::fail("system clock is set before the Unix epoch");
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::string frac = std::to_string(nanos.count());
  if (seconds.count() == 0) return frac;
  return std::to_string(seconds.count()) + std::string(9 - frac.size(), '0') + frac;
}

// Writes one message file into the perch's inbox, named after the current time.
void write_inbox_message(const fs::path& perch, std::string_view sender, std::string_view body) {
  const std::string name = epoch_nanoseconds_text() + "-99999.msg";
  const std::string content = "__REPLY_TO__:" + std::string(sender) + "\n" + std::string(body);
  write_step(perch / "inbox" / name, content);
}

// Whether a directory entry's name has the extension "msg": the text after its last '.', where
// that '.' is not the name's first character.
bool has_msg_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

std::size_t count_inbox_messages(const fs::path& perch) {
  const auto names =
      require_step(harness::list_directory(perch / "inbox"), "listing " + quoted(perch / "inbox"));
  return static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [](const auto& n) { return has_msg_extension(n); }));
}

// ---------------------------------------------------------------------------------------------
// Tool runs
// ---------------------------------------------------------------------------------------------

// What one hook run returned: both outputs decoded (invalid UTF-8 shown as U+FFFD) and the exit
// code, -1 when the process ended without one.
//
// The process layer keeps only the start of a stream that floods, so the texts may be cut.  The
// fields after the first three describe the whole stream: emptiness and blankness are judged on
// them, exactly as if every byte had been kept, and a report that shows a cut text says how much
// of it is missing.
struct HookResult {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = -1;
  std::uint64_t stdout_total = 0;    // every byte the tool wrote to stdout, kept or not
  bool stdout_blank = true;          // whether all of them were White_Space
  std::uint64_t stdout_dropped = 0;  // bytes of stdout missing from stdout_text
};

// The tool's stdout as a report shows it: its first 4 KiB with every control character but line
// feeds and tabs escaped, then how much of it was left out or never kept.
harness::Shown shown_stdout(const HookResult& result) {
  return harness::show(result.stdout_text, result.stdout_dropped);
}

bool contains(const HookResult& result, std::string_view text) {
  return result.stdout_text.find(text) != std::string::npos;
}

// The tool at KIV_BIN, pointed at the sandbox through its environment.
harness::Command tool_command(const fs::path& home) {
  const std::string home_text = harness::path_to_utf8(home);
  return harness::Command{
      path_from_utf8(kKivBin),
      {},
      {{"HOME", home_text},
       {"USERPROFILE", home_text},
       {"ZEL_HOME", harness::path_to_utf8(home / ".zel")}},
  };
}

// The variables of the tool's environment that a transcript shows also when the run inherits them.
constexpr std::string_view kToolVariables[] = {"HOME", "USERPROFILE", "ZEL_HOME", "KIV_SESSION_ID"};

// Runs `command` to its end with `input` on stdin and records a transcript in the test's output.
// A run that cannot complete ends the test with the message of the stage that failed.
harness::ProcessOutput run_tool(const harness::Command& command, std::string_view input,
                                std::string_view spawn_failure, std::string_view wait_failure) {
  const auto bound = harness::tool_timeout();
  auto outcome = harness::run_process(command, input, bound);
  harness::log_run(command, input, outcome, kToolVariables);
  if (!outcome.ok()) {
    const harness::Error error{outcome.error().description};
    switch (outcome.error().stage) {
      case harness::RunStage::Spawn:
        // "Permission denied" or "No such file or directory" alone hides what is at the path.
        harness::log("KIV_BIN " + quoted(command.program) + " " +
                     harness::describe_program_path(command.program));
        harness::fail_setup(error, spawn_failure);
      case harness::RunStage::Write:
        // A tool may leave its input unread (a hook can take the session from KIV_SESSION_ID)
        // and end, or close stdin, before the suite has written it all.  Whether the write then
        // fails is a matter of timing, so it is no verdict: the run went on to its end, and the
        // tool is judged on what it returned, the same on every run.
        if (harness::input_closed_by_child(outcome.error())) return outcome.error().partial;
        harness::fail_setup(error);
      case harness::RunStage::Wait:
        harness::fail_setup(error, wait_failure);
      case harness::RunStage::TimedOut: {
        // A host waits for a hook's output to close, too: a tool that ended while something it
        // left held its output open fails, saying how it ended and what held the output.
        const harness::ProcessOutput& partial = outcome.error().partial;
        if (const std::string held = harness::describe_held_output(partial); !held.empty()) {
          harness::fail(command.args.front() + " " + harness::describe_end(partial) + ", but " +
                        held + " past the " + harness::format_seconds(bound) + " s bound");
        }
        harness::fail(command.args.front() + " did not finish within " +
                      harness::format_seconds(bound) + " s");
      }
    }
  }
  return std::move(outcome.output());
}

HookResult run_hook(const fs::path& home, std::string_view subcommand,
                    const nlohmann::ordered_json& document, std::string_view session_id) {
  harness::Command command = tool_command(home);
  command.args.emplace_back(subcommand);
  command.env.emplace_back("KIV_SESSION_ID", session_id);
  const std::string name(subcommand);
  const auto output =
      run_tool(command, document.dump(), "failed to spawn " + name, "failed to wait on " + name);
  return HookResult{harness::decode_utf8_lossy(output.out.bytes),
                    harness::decode_utf8_lossy(output.err.bytes),
                    output.exit_code,
                    output.out.total,
                    output.out.blank,
                    output.out.dropped()};
}

HookResult run_hook_check(const fs::path& home, std::string_view session_id) {
  nlohmann::ordered_json document;
  document["session_id"] = session_id;
  return run_hook(home, "hook-check", document, session_id);
}

HookResult run_hook_idle(const fs::path& home, std::string_view session_id) {
  nlohmann::ordered_json document;
  document["session_id"] = session_id;
  document["hook_event_name"] = "Stop";
  return run_hook(home, "hook-idle", document, session_id);
}

// Hands `body` to the tool for `recipient`, as agent `sender` would.  The tool must exit 0.
void run_deliver(const fs::path& home, std::string_view recipient, std::string_view sender,
                 std::string_view body) {
  harness::Command command = tool_command(home);
  command.args = {"deliver", std::string(recipient), std::string(sender)};
  const auto output = run_tool(command, body, "deliver failed", "deliver failed");
  check_eq(output.exit_code, 0, "deliver should exit 0, stderr: {}",
           harness::show(output.err.bytes, output.err.dropped()));
}

// ---------------------------------------------------------------------------------------------
// Scenarios, in the order of their session numbers
// ---------------------------------------------------------------------------------------------

void hook_check_no_messages_returns_empty() {
  const SandboxHome home = setup_home();
  create_agent(home.path(), "empty-agent", "test-session-empty-001");

  const HookResult result = run_hook_check(home.path(), "test-session-empty-001");
  check_eq(result.exit_code, 0, "hook-check should always exit 0");
  check(result.stdout_blank, "hook-check with no messages should produce empty stdout, got: {}",
        shown_stdout(result));
}

void hook_check_drains_pending_message() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), "msg-agent", "test-session-msg-002");
  const fs::path spool_path = seed_spool(perch);
  write_sentinel(perch, ".has-messages");

  const HookResult result = run_hook_check(home.path(), "test-session-msg-002");
  check_eq(result.exit_code, 0, "hook-check should always exit 0");
  check(contains(result, "hookSpecificOutput"),
        "hook-check should output hookSpecificOutput JSON, got: {}", shown_stdout(result));
  check(contains(result, "Hello from integration test"),
        "hook-check should include message body in output, got: {}", shown_stdout(result));
  check(contains(result, "kiv_messages"),
        "hook-check should wrap messages in kiv_messages XML, got: {}", shown_stdout(result));
  check(!harness::path_exists(perch / ".has-messages"),
        ".has-messages sentinel should be cleared after hook-check drain");
  require_step(harness::stays_inside(home.path(), spool_path), "reading " + quoted(spool_path));
  SpoolConnection spool(spool_path, "counting rows in spool.db at " + quoted(spool_path));
  check_eq(spool.count("SELECT COUNT(*) FROM messages WHERE delivered = 1"), std::int64_t{1},
           "spool message should be marked delivered after hook-check");
  check_eq(spool.count("SELECT COUNT(*) FROM messages WHERE delivered = 0"), std::int64_t{0},
           "no pending messages should remain after hook-check");
}

void hook_check_clears_idle_ready() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), "idle-agent", "test-session-idle-003");
  write_sentinel(perch, ".idle-ready");
  HC_ASSERT(harness::path_exists(perch / ".idle-ready"));

  const HookResult result = run_hook_check(home.path(), "test-session-idle-003");
  check_eq(result.exit_code, 0);
  check(!harness::path_exists(perch / ".idle-ready"),
        ".idle-ready should be cleared by hook-check (agent is busy)");
}

void hook_idle_sets_idle_ready() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), "idle-set-agent", "test-session-idle-004");
  HC_ASSERT(!harness::path_exists(perch / ".idle-ready"));

  const HookResult result = run_hook_idle(home.path(), "test-session-idle-004");
  check_eq(result.exit_code, 0, "hook-idle should always exit 0");
  check(harness::path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

void hook_idle_leaves_messages_for_poll() {
  const SandboxHome home = setup_home();
  const fs::path perch =
      create_agent(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
  write_inbox_message(perch, "late-sender", "Late message for idle drain");

  const HookResult result = run_hook_idle(home.path(), "test-session-idle-drain-005");
  check_eq(result.exit_code, 0);
  check(result.stdout_total == 0,
        "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: {}",
        shown_stdout(result));
  check_eq(count_inbox_messages(perch), std::size_t{1},
           "inbox message should remain for poll to deliver");
  check(harness::path_exists(perch / ".idle-ready"),
        ".idle-ready should be set after hook-idle completes");
}

void session_cache_populated_on_lookup() {
  const SandboxHome home = setup_home();
  create_agent(home.path(), "cache-agent", "test-session-cache-006");
  const fs::path cache_path = kivery_of(home.path()) / ".session-cache";
  check(!harness::path_exists(cache_path), "session cache should not pre-exist");

  const HookResult result = run_hook_check(home.path(), "test-session-cache-006");
  check_eq(result.exit_code, 0);
  check(harness::path_exists(cache_path),
        "session cache should be populated after hook-check lookup");

  const std::string cache = require_step(harness::read_text_file(cache_path),
                                         "reading the session cache " + quoted(cache_path));
  check(cache.find("test-session-cache-006") != std::string::npos,
        "session cache should contain the session_id, got: {}", cache);
  check(cache.find("cache-agent") != std::string::npos,
        "session cache should map session_id to kiv_id, got: {}", cache);
}

void full_hook_chain_deliver_check_idle() {
  const SandboxHome home = setup_home();
  const fs::path perch = create_agent(home.path(), "chain-agent", "test-session-chain-007");

  run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
  check(harness::path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");

  const HookResult checked = run_hook_check(home.path(), "test-session-chain-007");
  check_eq(checked.exit_code, 0);
  check(contains(checked, "Chain test message"),
        "hook-check should output the delivered message, got: {}", shown_stdout(checked));
  HC_ASSERT(!harness::path_exists(perch / ".has-messages"));
  HC_ASSERT(!harness::path_exists(perch / ".idle-ready"));

  const HookResult idled = run_hook_idle(home.path(), "test-session-chain-007");
  check_eq(idled.exit_code, 0);
  check(!contains(idled, "Chain test message"),
        "hook-idle should NOT re-output already drained messages");
  check(harness::path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

// ---------------------------------------------------------------------------------------------
// Registry, in name order
// ---------------------------------------------------------------------------------------------

constexpr harness::TestCase kRegistry[] = {
    {"full_hook_chain_deliver_check_idle", full_hook_chain_deliver_check_idle},
    {"hook_check_clears_idle_ready", hook_check_clears_idle_ready},
    {"hook_check_drains_pending_message", hook_check_drains_pending_message},
    {"hook_check_no_messages_returns_empty", hook_check_no_messages_returns_empty},
    {"hook_idle_leaves_messages_for_poll", hook_idle_leaves_messages_for_poll},
    {"hook_idle_sets_idle_ready", hook_idle_sets_idle_ready},
    {"session_cache_populated_on_lookup", session_cache_populated_on_lookup},
};

// What the runner needs to know of this suite: its name, its environment settings, and the
// agent host's own hook timeout as the default bound on a tool run.
constexpr harness::SuiteSettings kSuite{
    "hook_chain",
    "HOOK_CHAIN_TEST_THREADS",
    "HOOK_CHAIN_REPEAT",
    std::chrono::seconds{60},
};

}  // namespace

int main(int argc, char** argv) {
  return harness::test_main(kSuite, kRegistry, argc, argv);
}
