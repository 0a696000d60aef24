// Fixture homes in the suite's formats (see tests/hook_chain.cpp for the perch, spool and inbox
// layouts, kiv/cache_update.cpp for the session cache).  Large caches and documents are written as
// text directly: every id here is plain ASCII, so no escaping is needed, and an insertion-ordered
// JSON object would take quadratic time to build.
#include "fixtures.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "harness/fs.hpp"
#include "harness/remove_tree.hpp"
#include "harness/system.hpp"
#include "hook_chain/contract.hpp"

namespace bench {

namespace {

// Builds the files and databases that kiv is run against, and reads a spool back so that its
// messages can be counted. A Home owns a temporary directory; agents, caches, spools and inboxes
// are then written below it, and its kiv() makes commands that point there. Text goes through
// write_text and databases through a few owning SQLite wrappers. Failed steps end as
// std::runtime_error, so callers need no status checks.
std::string numbered(const char* prefix, int n) {
  char text[32];
  // Five digits keep name order equal to number order up to 99999: 7 becomes agent-00007. Text
  // beyond 31 characters would be cut off, so prefixes must stay short.
  std::snprintf(text, sizeof text, "%s%05d", prefix, n);
  return text;
}

void require(const harness::Status& status, const fs::path& path) {
  if (!status.ok()) {
    throw std::runtime_error(harness::path_to_utf8(path) + ": " + status.error().description);
  }
}

// sqlite3_close refuses to close a connection that still has open statements. Users of these
// owners therefore declare the Db first and the Statement after it, so that the statement is
// destroyed first.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLite leaves the handle null when it cannot allocate one, and then there is no connection to
// ask for a message.
[[noreturn]] void sqlite_failed(sqlite3* db, const fs::path& path) {
  throw std::runtime_error(harness::path_to_utf8(path) + ": " +
                           (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Db open_db(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(harness::path_to_utf8(path).c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, since SQLite usually hands back a handle even
  // when opening fails. That handle supplies the error text and still has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK) sqlite_failed(db.get(), path);
  // Waits up to 5000 ms for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

void exec(sqlite3* db, const fs::path& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlite_failed(db, path);
}

Statement prepare(sqlite3* db, const fs::path& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) sqlite_failed(db, path);
  return Statement(raw);
}

}  // namespace

std::string agent_id(int n) {
  return numbered("agent-", n);
}

std::string session_id(int n) {
  return numbered("session-", n);
}

Home::Home(const fs::path& kiv)
    : kiv_(kiv), dir_([] {
        // Creating the directory inside the initializer means that a failure throws before the
        // Home exists, so there is never one without a directory.
        auto dir = harness::TempDir::create();
        if (!dir.ok()) throw std::runtime_error("temporary directory: " + dir.error().description);
        return std::move(dir).value();
      }()) {
  const fs::path claude = path() / ".claude";
  require(harness::create_dirs(claude), claude);
  const std::string tool = harness::path_to_utf8(kiv_);
  write_text(claude / "settings.json",
             "{\"env\":{\"KIV\":\"" + tool + "\",\"LIVE\":\"" + tool + " live\"},\"hooks\":{}}");
  write_text(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
}

fs::path Home::add_agent(std::string_view agent, std::string_view session) const {
  const fs::path dir = perch(agent);
  // Creating the inbox also creates the perch above it, and the data root for the first agent.
  require(harness::create_dirs(dir / "inbox"), dir);
  nlohmann::ordered_json info;
  info["kiv_id"] = agent;
  info["started"] = "12:00:00 PDT";
  info["mode"] = "listen";
  // The benchmark's own pid, so that the perch names a process that is alive for as long as the
  // benchmark runs.
  info["pid"] = harness::current_process_id();
  info["session_id"] = session;
  info["state"] = "listener";
  write_text(dir / "info.json", info.dump());
  write_text(dir / "ready", "");
  return dir;
}

void Home::add_agents(int count) const {
  for (int n = 0; n < count; ++n) add_agent(agent_id(n), session_id(n));
}

harness::Command Home::kiv(std::vector<std::string> args, std::string_view session) const {
  const std::string home = harness::path_to_utf8(path());
  // ZEL_HOME has to stay the same .zel directory that kivery() builds on, or kiv would look for
  // perches elsewhere than where add_agent puts them.
  harness::Command command{
      kiv_, std::move(args), {{"HOME", home}, {"USERPROFILE", home}, {"ZEL_HOME", home + "/.zel"}}};
  if (!session.empty()) command.env.emplace_back("KIV_SESSION_ID", std::string(session));
  return command;
}

std::string session_cache(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Sorted by the keys' JSON text, as kiv sorts them: every id here is plain ASCII, so that is
  // the order of the quoted keys.
  std::vector<std::string> quoted;
  quoted.reserve(entries.size());
  for (const auto& [session, agent] : entries) {
    quoted.push_back('"' + session + "\":\"" + agent + '"');
  }
  std::sort(quoted.begin(), quoted.end());
  std::string text = "{";
  for (const std::string& entry : quoted) {
    // The text starts as a lone brace, so a longer one already holds an entry and needs a comma.
    // No entries at all give {}.
    if (text.size() > 1) text += ',';
    text += entry;
  }
  return text + "}";
}

void write_session_cache(const Home& home, const std::string& text) {
  write_text(home.kivery() / ".session-cache", text);
}

std::string hook_check_document(std::string_view session, int padding) {
  std::string text = "{";
  // The prefix brings the opening quote, so key 0 becomes "key-00000":"value" and a comma. That
  // trailing comma is always valid, because session_id follows.
  for (int n = 0; n < padding; ++n) text += numbered("\"key-", n) + "\":\"value\",";
  return text + "\"session_id\":\"" + std::string(session) + "\"}";
}

std::string hook_idle_document(std::string_view session) {
  return "{\"session_id\":\"" + std::string(session) + "\",\"hook_event_name\":\"Stop\"}";
}

void write_spool(const fs::path& db_path, int rows, std::string_view marker) {
  const Db db = open_db(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(db.get(), db_path, std::string(contract::kCreateMessagesTable).c_str());
  // One transaction for all rows: otherwise each insert would be committed by itself, which is
  // slow for thousands of rows. If a step throws before COMMIT, closing the connection rolls the
  // rows back.
  exec(db.get(), db_path, "BEGIN");
  const Statement insert = prepare(db.get(), db_path,
                                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                                   "VALUES ('bench-sender', ?1, 0, 0)");
  for (int n = 0; n < rows; ++n) {
    const std::string body = std::string(marker) + numbered(" spool ", n);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on a string
    // that lives for one pass of the loop.
    sqlite3_bind_text(insert.get(), 1, body.data(), static_cast<int>(body.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) sqlite_failed(db.get(), db_path);
    // A statement that has run must be reset before it can take a new binding and run again.
    sqlite3_reset(insert.get());
  }
  exec(db.get(), db_path, "COMMIT");
}

std::vector<std::string> spool_bodies(const fs::path& db_path) {
  const Db db = open_db(db_path, SQLITE_OPEN_READONLY);
  const Statement query = prepare(db.get(), db_path, "SELECT body FROM messages");
  std::vector<std::string> bodies;
  int rc;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
    // The column's text is valid only until the next step, so it is copied here. An SQL NULL
    // becomes an empty body.
    bodies.emplace_back(text != nullptr ? text : "");
  }
  // The loop also ends on errors, such as a lock that outlasts the timeout. Throwing then keeps a
  // partial list from passing for the whole spool, which would make stored messages look lost.
  if (rc != SQLITE_DONE) sqlite_failed(db.get(), db_path);
  return bodies;
}

void write_inbox(const fs::path& perch, int files, std::string_view marker) {
  // Named as the suite names them, epoch nanoseconds and a pid; a fixed base keeps name order.
  constexpr long long kBase = 1700000000000000000LL;
  // The base has 19 digits and adding n keeps it so, which is why sorting the names as text gives
  // the order of writing.
  for (int n = 0; n < files; ++n) {
    const std::string name = std::to_string(kBase + n) + "-99999.msg";
    write_text(perch / "inbox" / name,
               "__REPLY_TO__:bench-sender\n" + std::string(marker) + numbered(" inbox ", n));
  }
}

void write_text(const fs::path& file, std::string_view text) {
  require(harness::write_file(file, text), file);
}

void remove_tree(const fs::path& path) {
  // The harness's error already names the entry that refused.
  const harness::Status removed = harness::remove_tree(path);
  if (!removed.ok()) throw std::runtime_error(removed.error().description);
}

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" occurs
// once in "aaa". The needle must not be empty, since the search position would then never advance.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace bench
