// SQLite access for the spool.  Every value goes in through bound parameters; every connection
// is opened with SQLITE_OPEN_NOFOLLOW, so a spool.db that is a link is refused by SQLite too.
#include "kiv/spool.hpp"

#include <sqlite3.h>

#include "kiv/limits.hpp"
#include "kiv/paths.hpp"

namespace kiv {

void SqliteCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// What a row costs a hand-over beyond its text: its id and markup in the record and the output.
constexpr std::size_t kRowOverhead = 64;

constexpr const char* kPendingCondition =
    "delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)";

std::string message_of(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

Connection open_connection(const fs::path& path, int flags, int busy_ms, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(utf8(path).c_str(), &raw,
                                 flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    error = message_of(db.get());
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), busy_ms);
  return db;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = message_of(db);
  return false;
}

Statement prepare(sqlite3* db, const std::string& sql, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    error = message_of(db);
    return nullptr;
  }
  return Statement(raw);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Whether the table exists: a spool someone is creating right now may not have it yet.
bool has_messages_table(sqlite3* db, bool& exists, std::string& error) {
  const Statement query =
      prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'", error);
  if (!query) return false;
  const int rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = message_of(db);
    return false;
  }
  exists = rc == SQLITE_ROW;
  return true;
}

// Rolls back whatever is still open when it goes, unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begin(std::string& error) { return open_ = exec(db_, "BEGIN IMMEDIATE", error); }
  bool commit(std::string& error) {
    if (!exec(db_, "COMMIT", error)) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

bool set_delivered(sqlite3* db, const std::vector<SpoolRow>& rows, int value, std::string& error) {
  const Statement update = prepare(db, "UPDATE messages SET delivered = ?2 WHERE id = ?1", error);
  if (!update) return false;
  for (const SpoolRow& row : rows) {
    sqlite3_bind_int64(update.get(), 1, row.id);
    sqlite3_bind_int(update.get(), 2, value);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
      error = message_of(db);
      return false;
    }
    sqlite3_reset(update.get());
  }
  return true;
}

}  // namespace

std::optional<Spool> Spool::open(const fs::path& path, std::string& error) {
  Connection db = open_connection(path, SQLITE_OPEN_READWRITE, kHookBusyTimeoutMs, error);
  if (!db) return std::nullopt;
  return Spool(std::move(db));
}

bool Spool::any_pending(std::int64_t now_seconds, bool& pending, std::string& error) {
  pending = false;
  bool exists = false;
  if (!has_messages_table(db_.get(), exists, error)) return false;
  if (!exists) return true;
  const Statement query =
      prepare(db_.get(),
              std::string("SELECT 1 FROM messages WHERE ") + kPendingCondition + " LIMIT 1", error);
  if (!query) return false;
  sqlite3_bind_int64(query.get(), 1, now_seconds);
  const int rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = message_of(db_.get());
    return false;
  }
  pending = rc == SQLITE_ROW;
  return true;
}

bool Spool::drain(std::int64_t now_seconds, std::size_t budget,
                  const std::function<bool(const std::vector<SpoolRow>&)>& record,
                  std::vector<SpoolRow>& rows, bool& more, std::vector<std::int64_t>& oversized,
                  std::string& error) {
  rows.clear();
  oversized.clear();
  more = false;
  Transaction transaction(db_.get());
  if (!transaction.begin(error)) return false;
  bool exists = false;
  if (!has_messages_table(db_.get(), exists, error)) return false;
  if (!exists) return true;
  const Statement query = prepare(db_.get(),
                                  std::string("SELECT id, from_id, body FROM messages WHERE ") +
                                      kPendingCondition + " ORDER BY id",
                                  error);
  if (!query) return false;
  sqlite3_bind_int64(query.get(), 1, now_seconds);
  std::size_t taken = 0;
  int rc;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 1)) +
                      static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 2)) + kRowOverhead;
    if (size > kMaxSpoolRowBytes + kRowOverhead) {
      oversized.push_back(sqlite3_column_int64(query.get(), 0));
      continue;
    }
    if (!rows.empty() && taken + size > budget) {
      more = true;
      break;
    }
    taken += size;
    rows.push_back({sqlite3_column_int64(query.get(), 0), column_text(query.get(), 1),
                    column_text(query.get(), 2)});
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = message_of(db_.get());
    rows.clear();
    return false;
  }
  if (rows.empty()) return true;
  if (!record(rows)) {
    rows.clear();
    return true;
  }
  if (!set_delivered(db_.get(), rows, 1, error) || !transaction.commit(error)) {
    rows.clear();
    return false;
  }
  return true;
}

bool Spool::reset_pending(const std::vector<SpoolRow>& rows, std::string& error) {
  Transaction transaction(db_.get());
  return transaction.begin(error) && set_delivered(db_.get(), rows, 0, error) &&
         transaction.commit(error);
}

bool Spool::still_pending(std::int64_t now_seconds, const std::vector<std::int64_t>& ids,
                          std::vector<std::int64_t>& pending, std::string& error) {
  pending.clear();
  const Statement query =
      prepare(db_.get(),
              std::string("SELECT 1 FROM messages WHERE id = ?2 AND ") + kPendingCondition, error);
  if (!query) return false;
  sqlite3_bind_int64(query.get(), 1, now_seconds);
  for (const std::int64_t id : ids) {
    sqlite3_bind_int64(query.get(), 2, id);
    const int rc = sqlite3_step(query.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = message_of(db_.get());
      return false;
    }
    if (rc == SQLITE_ROW) pending.push_back(id);
    sqlite3_reset(query.get());
  }
  return true;
}

bool append_message(const fs::path& path, std::string_view from_id, std::string_view body,
                    std::int64_t now_seconds, std::string& error, bool& busy) {
  busy = false;
  const Connection db = open_connection(path, SQLITE_OPEN_READWRITE, kDeliverBusyTimeoutMs, error);
  if (!db) return false;
  const auto insert = [&] {
    const Statement statement = prepare(
        db.get(),
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
        error);
    if (!statement) return false;
    sqlite3_bind_text64(statement.get(), 1, from_id.data(), from_id.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_text64(statement.get(), 2, body.data(), body.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_int64(statement.get(), 3, now_seconds);
    if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
    error = message_of(db.get());
    return false;
  };
  Transaction transaction(db.get());
  const bool done = transaction.begin(error) && exec(db.get(), kCreateMessagesTable, error) &&
                    insert() && transaction.commit(error);
  if (!done) {
    const int code = sqlite3_errcode(db.get());
    busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  }
  return done;
}

}  // namespace kiv
