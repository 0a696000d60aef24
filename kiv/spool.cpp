// SQLite access for the spool.  Every value goes in through bound parameters; each connection
// waits up to kBusyTimeoutMs for another process's lock before giving up.
#include "spool.hpp"

#include <sqlite3.h>

#include <string>

#include "error.hpp"
#include "paths.hpp"

namespace kiv {

void SqliteCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* db, const fs::path& path, const std::string& doing) {
  throw KivError(utf8(path) + ": " + doing + ": " +
                 (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Connection open(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(utf8(path).c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) fail(db.get(), path, "cannot open");
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// `doing` names the step in the error message (SQL text can span lines; messages may not).
void exec(sqlite3* db, const fs::path& path, const char* sql, const char* doing = nullptr) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db, path, doing != nullptr ? doing : sql);
  }
}

Statement prepare(sqlite3* db, const fs::path& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, path, "prepare");
  return Statement(raw);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool has_messages_table(sqlite3* db, const fs::path& path) {
  const Statement query =
      prepare(db, path, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  const int rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db, path, "reading the schema");
  return rc == SQLITE_ROW;
}

}  // namespace

SpoolDrain::SpoolDrain(const fs::path& db_path, std::int64_t now_seconds)
    : path_(db_path), db_(open(db_path, SQLITE_OPEN_READWRITE)) {
  // Should anything below throw, closing the connection rolls the transaction back.
  exec(db_.get(), db_path, "BEGIN IMMEDIATE");
  open_transaction_ = true;
  // A spool someone is creating right now may not have its table yet: nothing is pending there.
  if (!has_messages_table(db_.get(), db_path)) return;
  const Statement query = prepare(db_.get(), db_path,
                                  "SELECT id, from_id, body FROM messages WHERE delivered = 0 "
                                  "AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1) "
                                  "ORDER BY id");
  sqlite3_bind_int64(query.get(), 1, now_seconds);
  int rc;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    ids_.push_back(sqlite3_column_int64(query.get(), 0));
    messages_.push_back({column_text(query.get(), 1), column_text(query.get(), 2)});
  }
  if (rc != SQLITE_DONE) fail(db_.get(), db_path, "reading pending messages");
}

SpoolDrain::~SpoolDrain() {
  if (open_transaction_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SpoolDrain::mark_delivered() {
  if (ids_.empty()) return;
  const Statement update =
      prepare(db_.get(), path_, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  for (const std::int64_t id : ids_) {
    sqlite3_bind_int64(update.get(), 1, id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) fail(db_.get(), path_, "marking delivered");
    sqlite3_reset(update.get());
  }
}

void SpoolDrain::commit() {
  exec(db_.get(), path_, "COMMIT");
  open_transaction_ = false;
}

void append_message(const fs::path& db_path, std::string_view from_id, std::string_view body,
                    std::int64_t now_seconds) {
  const Connection db = open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(db.get(), db_path, "BEGIN IMMEDIATE");
  exec(db.get(), db_path, kCreateMessagesTable, "creating the messages table");
  {
    const Statement insert =
        prepare(db.get(), db_path,
                "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                "VALUES (?1, ?2, ?3, 0)");
    bind_text(insert.get(), 1, from_id);
    bind_text(insert.get(), 2, body);
    sqlite3_bind_int64(insert.get(), 3, now_seconds);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(db.get(), db_path, "inserting");
  }
  // Closing a connection whose COMMIT failed rolls the transaction back.
  exec(db.get(), db_path, "COMMIT");
}

}  // namespace kiv
