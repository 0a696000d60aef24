// Another process's SQLite connection holding a database locked, for the test of a hook run
// while an agent's spool is locked:
//
//   spool_locker DB READY SECONDS
//
// takes BEGIN EXCLUSIVE on DB, then creates the file READY to say the lock is taken, holds the
// lock SECONDS, rolls back and exits 0.  Any failure exits 1 with SQLite's message on stderr.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

int failed(sqlite3* db, const char* step) {
  std::fprintf(stderr, "spool_locker: %s: %s\n", step, db ? sqlite3_errmsg(db) : "out of memory");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: spool_locker DB READY SECONDS\n");
    return 2;
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READWRITE, nullptr);
  const Connection db(raw, sqlite3_close);
  if (opened != SQLITE_OK) return failed(db.get(), "open");
  sqlite3_busy_timeout(db.get(), 10'000);  // a tool run that has not quite ended yet
  if (sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failed(db.get(), "BEGIN EXCLUSIVE");
  if (!(std::ofstream(argv[2]) << "locked\n")) {
    std::fprintf(stderr, "spool_locker: cannot write %s\n", argv[2]);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  if (sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failed(db.get(), "ROLLBACK");
  return 0;
}
