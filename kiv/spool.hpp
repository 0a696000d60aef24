// An agent's spool.db: the SQLite table of messages that deliver appends to and hook-check
// drains.  Rows are only ever marked delivered, never deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "message.hpp"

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

inline constexpr int kBusyTimeoutMs = 5000;

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, SqliteCloser>;

// One hook-check's hold on the pending rows.  The constructor opens an existing spool (never
// creating one), takes the write lock with BEGIN IMMEDIATE and reads the rows that are pending and
// unexpired, oldest first.  The lock is held until commit(); destruction without commit() rolls
// back, so a message whose hand-over did not finish stays pending.  Throws KivError.
class SpoolDrain {
 public:
  SpoolDrain(const fs::path& db_path, std::int64_t now_seconds);
  ~SpoolDrain();
  SpoolDrain(const SpoolDrain&) = delete;
  SpoolDrain& operator=(const SpoolDrain&) = delete;

  const std::vector<Message>& messages() const { return messages_; }

  // Sets delivered = 1 on every row read, inside the still open transaction.
  void mark_delivered();
  void commit();

 private:
  fs::path path_;
  Connection db_;
  bool open_transaction_ = false;
  std::vector<std::int64_t> ids_;
  std::vector<Message> messages_;
};

// Opens or creates the spool and appends one pending row, committed before it returns.
// Throws KivError.
void append_message(const fs::path& db_path, std::string_view from_id, std::string_view body,
                    std::int64_t now_seconds);

}  // namespace kiv
