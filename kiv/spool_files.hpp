// How SQLite reaches the files of one agent's spool (spool.db and the journal, WAL and
// shared-memory files SQLite keeps beside it), and the line kiv processes stand in to use it.
//
// A perch is checked one step at a time and then held open (sys::Dir); had SQLite opened
// "<perch>/spool.db" by its path, a perch renamed and replaced by a link after those checks would
// have sent the database, its journal and its deletes to wherever the link points.  SpoolFiles
// holds a descriptor of its own for the perch and names the spool to SQLite so that every file
// SQLite opens, creates, tests or deletes for it is reached through that descriptor, never
// through a link, never blocking on a FIFO, only when it is a regular file.  Links above the data
// root play no part: nothing is looked up by path.
//
// The line: SQLite's own wait for a busy spool polls with growing sleeps, so a waiter among a
// steady stream of writers can lose every race until its bound runs out.  wait_turn() queues kiv's
// processes first come first served; SQLite's lock still decides who may write, the line only
// decides who asks first.
//
// posix/spool_files.cpp and posix/spool_queue.cpp implement it; win32/spool_files.cpp says what
// Windows does instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/sys.hpp"

namespace kiv {

// A place in the line at one spool, left when the object goes; an empty one when the line could
// not be joined (kiv then waits on SQLite's lock alone).
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept;
  Turn& operator=(Turn&& other) noexcept;
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  friend class SpoolFiles;
  int fd_ = -1;
};

class SpoolFiles {
 public:
  SpoolFiles(SpoolFiles&& other) noexcept;
  SpoolFiles& operator=(SpoolFiles&& other) noexcept;
  ~SpoolFiles();
  SpoolFiles(const SpoolFiles&) = delete;
  SpoolFiles& operator=(const SpoolFiles&) = delete;

  // Holds `perch` for the spool named `name` in it; std::nullopt with `error` set when this
  // process cannot reach the files that way.
  static std::optional<SpoolFiles> hold(const sys::Dir& perch, std::string_view name,
                                        std::string& error);

  // What to hand sqlite3_open_v2(): the file name and the VFS (nullptr: SQLite's default).
  const char* filename() const { return filename_.c_str(); }
  const char* vfs() const { return vfs_; }

  // Joins the line at this spool and waits until every kiv process that joined earlier has left
  // it, or until `until`, whichever comes first.
  Turn wait_turn(std::chrono::steady_clock::time_point until) const;

 private:
  SpoolFiles() = default;
  std::string filename_;
  const char* vfs_ = nullptr;
  int held_ = -1;  // the perch's descriptor, where the system has one
};

// Why the entry `name` beside a spool (its journal, WAL or shared-memory file) must not be let
// near SQLite: a link, or not a regular file; empty when it is missing or a regular file.  On
// Windows it is looked at without opening it, so that no other process's delete of its journal
// is ever held up.
std::string side_file_fault(const sys::Dir& perch, std::string_view name);

// The name of the file the line at `spool` is kept in, beside it.
inline std::string queue_file(std::string_view spool) {
  return std::string(spool) + "-queue";
}

}  // namespace kiv
