// An agent's spool.db: the SQLite table of messages that deliver appends to and hook-check
// drains.  Rows are only ever marked delivered, never deleted.  The write lock is held only for
// short transactions, never while a hook writes its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/spool_files.hpp"
#include "kiv/sys.hpp"

struct sqlite3;

namespace kiv {

namespace fs = std::filesystem;

// The table text other writers use too; kept byte for byte.
inline constexpr const char* kCreateMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// How long a hook waits for its turn and another process's lock on the spool, and how long
// deliver does: a hook-check holds the lock only for a short transaction, so deliver's wait is
// never used up by one.
inline constexpr int kHookBusyTimeoutMs = 5000;
inline constexpr int kDeliverBusyTimeoutMs = 30000;

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, SqliteCloser>;

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
};

// One hook-check's view of an existing spool.  Every failure leaves the spool as it was and
// returns false with `error` set to SQLite's words ("file is not a database").
class Spool {
 public:
  // Opens spool.db in `perch`, never creating it; every file SQLite reaches for it is reached
  // through the perch's descriptor (spool_files.hpp), never through a link, and a journal, WAL or
  // shared-memory file beside it that is not a regular file makes it refused, that entry named
  // in `error` ("spool.db-journal: not a regular file").
  static std::optional<Spool> open(const sys::Dir& perch, std::string& error);

  // Whether any row is pending and unexpired: a read that takes no write lock.
  bool any_pending(std::int64_t now_seconds, bool& pending, std::string& error);

  // In one short write transaction: reads the pending, unexpired rows oldest first (as many as fit
  // in `budget` bytes as `cost` counts each row, at least one), hands them to
  // `record`, and only if that returns true marks them delivered and commits.  `more` tells
  // whether rows were left for later; rows larger than kMaxSpoolRowBytes stay pending and their
  // ids go to `oversized`.
  bool drain(std::int64_t now_seconds, std::size_t budget,
             const std::function<std::size_t(const SpoolRow&)>& cost,
             const std::function<bool(const std::vector<SpoolRow>&)>& record,
             std::vector<SpoolRow>& rows, bool& more, std::vector<std::int64_t>& oversized,
             std::string& error);

  // Marks rows pending again, for a hand-over whose output failed.
  bool reset_pending(const std::vector<SpoolRow>& rows, std::string& error);

  // Which of `ids` are pending and unexpired (a read that takes no write lock): rows a dead
  // hook-check recorded but never committed, which the spool itself still hands out.
  bool still_pending(std::int64_t now_seconds, const std::vector<std::int64_t>& ids,
                     std::vector<std::int64_t>& pending, std::string& error);

 private:
  friend bool append_message(const sys::Dir& perch, std::string_view from_id, std::string_view body,
                             std::int64_t now_seconds, std::string& error, bool& busy);
  static std::optional<Spool> open(const sys::Dir& perch, int wait_ms, std::string& error);
  Spool(SpoolFiles files, Connection db, int wait_ms)
      : files_(std::move(files)), db_(std::move(db)), wait_ms_(wait_ms) {}
  // Waits for this process's turn at the spool; SQLite then has the rest of the wait.
  Turn take_turn();

  SpoolFiles files_;  // declared first: it must outlive the connection
  Connection db_;
  int wait_ms_;
};

// Whether `error`, as a Spool step set it, says only that another process held the spool's lock
// past the wait: the spool is busy, not bad, and its rows wait for a later prompt.
bool spool_busy(const std::string& error);

// Opens spool.db in `perch` as Spool::open() does (it must exist: deliver creates it private to
// the user first) and appends one pending row, committed before it returns; false with `error`
// set on failure, `busy` telling whether the lock could not be had within kDeliverBusyTimeoutMs.
bool append_message(const sys::Dir& perch, std::string_view from_id, std::string_view body,
                    std::int64_t now_seconds, std::string& error, bool& busy);

}  // namespace kiv
