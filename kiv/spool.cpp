// SQLite access for the spool.  Every value goes in through bound parameters; every connection
// reaches its files through the perch's descriptor (spool_files.hpp) and is opened with
// SQLITE_OPEN_NOFOLLOW, so a spool.db that is a link is refused by SQLite too.  Every
// transaction, and the one read outside them, is taken in this process's turn at the spool, so
// that a hook-check among a stream of deliverers waits its turn instead of losing every race.
#include "kiv/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "kiv/limits.hpp"
#include "kiv/paths.hpp"

namespace kiv {

// Reads, hands over and adds messages in one perch's SQLite spool. Opening checks the files beside
// the database, takes hold of the spool's files and connects through them. Spool's methods and
// append_message() then take a turn before they touch the table. A hand-over selects pending rows,
// lets the caller record them and marks them delivered, all in one write transaction, so a failure
// at any step leaves them pending. Methods return false with `error` set on failure, and an
// ordinary empty outcome is a success.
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

// A ttl of 0 never expires. Otherwise the last second counts as pending: created at 1000 with a
// ttl of 60, a row is pending at 1060 and not at 1061. Each statement using this must bind the
// current time in seconds to ?1.
constexpr const char* kPendingCondition =
    "delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds >= ?1)";

// SQLite leaves the handle null when it cannot allocate one, so a null handle is reported as lack
// of memory.
std::string message_of(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// The names SQLite gives the files it keeps beside a database.
constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

// A journal, WAL or shared-memory file beside the spool that is not a regular file: SQLite would
// meet it at some later step and fail there (the VFS never opens one); named here, it is a bad
// entry in its own words.  Empty when there is none.
std::string side_file_problem(const sys::Dir& perch) {
  for (const char* suffix : kSideSuffixes) {
    const std::string name = std::string(kSpoolFile) + suffix;
    if (std::string fault = side_file_fault(perch, name); !fault.empty()) {
      return name + ": " + fault;
    }
  }
  return {};
}

Connection open_connection(const SpoolFiles& files, std::string& error) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing spool is an error, not a new empty database.
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not
  // use one connection at once.
  const int rc = sqlite3_open_v2(files.filename(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 files.vfs());
  // Owned before `rc` is looked at: a failed open usually still gives a handle, which holds the
  // error text and has to be closed.
  Connection db(raw);
  if (rc != SQLITE_OK) {
    error = message_of(db.get());
    return nullptr;
  }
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

// The text is fetched before its length, because fetching may convert the value and change its
// size. Taking the length from SQLite keeps text with NUL bytes whole; SQL NULL becomes an empty
// string.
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

  // IMMEDIATE takes the write lock at once, so no other writer can change rows between the select
  // and the update that follows it. When BEGIN fails, `open_` stays false and the destructor has
  // nothing to roll back.
  bool begin(std::string& error) { return open_ = exec(db_, "BEGIN IMMEDIATE", error); }
  bool commit(std::string& error) {
    // A failed COMMIT can leave the transaction open, so `open_` stays true and the destructor
    // rolls back.
    if (!exec(db_, "COMMIT", error)) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Stops at the first failure and leaves undoing the earlier updates to the caller's transaction.
// An id that is no longer in the table updates nothing and is no error.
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
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(update.get());
  }
  return true;
}

}  // namespace

std::optional<Spool> Spool::open(const sys::Dir& perch, std::string& error) {
  return open(perch, kHookBusyTimeoutMs, error);
}

std::optional<Spool> Spool::open(const sys::Dir& perch, int wait_ms, std::string& error) {
  if (std::string problem = side_file_problem(perch); !problem.empty()) {
    error = std::move(problem);
    return std::nullopt;
  }
  std::optional<SpoolFiles> files = SpoolFiles::hold(perch, kSpoolFile, error);
  if (!files) return std::nullopt;
  Connection db = open_connection(*files, error);
  if (!db) return std::nullopt;
  return Spool(std::move(*files), std::move(db), wait_ms);
}

// One deadline covers both waits: with `wait_ms_` at 1000 and 300 ms spent on the turn, SQLite may
// wait about 700 ms for a lock held elsewhere. Callers keep the returned Turn in a local declared
// before their Transaction, so that the commit or rollback ends before the turn is given up.
Turn Spool::take_turn() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms_);
  Turn turn = files_.wait_turn(until);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // At least 1 ms, since a timeout of zero or less would switch off SQLite's busy handler.
  sqlite3_busy_timeout(db_.get(), static_cast<int>(std::max<std::int64_t>(left, 1)));
  return turn;
}

bool Spool::any_pending(std::int64_t now_seconds, bool& pending, std::string& error) {
  pending = false;
  const Turn turn = take_turn();
  bool exists = false;
  if (!has_messages_table(db_.get(), exists, error)) return false;
  // Without the table there is nothing pending, and preparing the query below would fail.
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

// Takes pending rows in id order until the next would pass `budget`. True with empty `rows` means
// that nothing could be taken or that `record` refused; in both cases the spool is unchanged.
// `more` is set when the budget, not the end of the rows, stopped the loop.
bool Spool::drain(std::int64_t now_seconds, std::size_t budget,
                  const std::function<std::size_t(const SpoolRow&)>& cost,
                  const std::function<bool(const std::vector<SpoolRow>&)>& record,
                  std::vector<SpoolRow>& rows, bool& more, std::vector<std::int64_t>& oversized,
                  std::string& error) {
  rows.clear();
  oversized.clear();
  more = false;
  const Turn turn = take_turn();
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
    // Measured before any text is copied, so an oversized row never becomes a string here. The
    // overhead stands on both sides of the check below, so the limit applies to sender and body
    // alone, and a row exactly at it is taken.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 1)) +
                      static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 2)) + kRowOverhead;
    if (size > kMaxSpoolRowBytes + kRowOverhead) {
      // Only reported by id: the row is not marked, so later drains meet it again while it stays
      // pending.
      oversized.push_back(sqlite3_column_int64(query.get(), 0));
      continue;
    }
    SpoolRow row{sqlite3_column_int64(query.get(), 0), column_text(query.get(), 1),
                 column_text(query.get(), 2)};
    const std::size_t counted = cost(row);
    // The first row is taken whatever it costs, or one message dearer than the budget would hold
    // up itself and everything behind it. With a budget of 100 and costs of 60, 30 and 20, two
    // rows are taken (90) and the third, which would make 110, sets `more`.
    if (!rows.empty() && taken + counted > budget) {
      more = true;
      break;
    }
    taken += counted;
    rows.push_back(std::move(row));
  }
  // SQLITE_ROW here means that the loop stopped at the budget, which is no error.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = message_of(db_.get());
    rows.clear();
    return false;
  }
  if (rows.empty()) return true;
  // Recording comes before marking: a process killed in between leaves the rows pending, so they
  // are handed over again instead of lost. The callback runs with the turn and the write lock
  // held, so a slow one delays other writers. When it refuses, the transaction's destructor rolls
  // back.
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

// Puts rows that drain() marked back to undelivered, all or none. Their ttl still counts, so one
// that has run out meanwhile does not become pending again.
bool Spool::reset_pending(const std::vector<SpoolRow>& rows, std::string& error) {
  const Turn turn = take_turn();
  Transaction transaction(db_.get());
  return transaction.begin(error) && set_delivered(db_.get(), rows, 0, error) &&
         transaction.commit(error);
}

// Gives the ids that are still pending, in the order of `ids`. Delivered, expired and deleted rows
// are left out alike.
bool Spool::still_pending(std::int64_t now_seconds, const std::vector<std::int64_t>& ids,
                          std::vector<std::int64_t>& pending, std::string& error) {
  pending.clear();
  const Turn turn = take_turn();
  const Statement query =
      prepare(db_.get(),
              std::string("SELECT 1 FROM messages WHERE id = ?2 AND ") + kPendingCondition, error);
  if (!query) return false;
  // Bound once for all ids, since sqlite3_reset() keeps bindings; only ?2 changes in the loop.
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

// Compares whole texts, so it recognises only SQLite's standard wording; a message with anything
// added before or after it does not count as busy.
bool spool_busy(const std::string& error) {
  return error == sqlite3_errstr(SQLITE_BUSY) || error == sqlite3_errstr(SQLITE_LOCKED);
}

// Adds one message that never expires (ttl 0), running the table's creation in the same
// transaction as the insert. `busy` tells a lock held by others from other failures; it stays
// false when the spool could not be opened.
bool append_message(const sys::Dir& perch, std::string_view from_id, std::string_view body,
                    std::int64_t now_seconds, std::string& error, bool& busy) {
  busy = false;
  std::optional<Spool> spool = Spool::open(perch, kDeliverBusyTimeoutMs, error);
  if (!spool) return false;
  sqlite3* const db = spool->db_.get();
  const auto insert = [&] {
    const Statement statement = prepare(
        db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
        error);
    if (!statement) return false;
    sqlite3_bind_text64(statement.get(), 1, from_id.data(), from_id.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_text64(statement.get(), 2, body.data(), body.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_int64(statement.get(), 3, now_seconds);
    if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
    error = message_of(db);
    return false;
  };
  const Turn turn = spool->take_turn();
  Transaction transaction(db);
  const bool done = transaction.begin(error) && exec(db, kCreateMessagesTable, error) && insert() &&
                    transaction.commit(error);
  if (!done) {
    // Read while the failed call is still the connection's latest: the rollback in the
    // transaction's destructor would replace the code.
    const int code = sqlite3_errcode(db);
    busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  }
  return done;
}

}  // namespace kiv
