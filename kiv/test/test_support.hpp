// Shared test fixtures: a throwaway home directory, perches laid out the way agents' creators lay
// them out, spool rows, snapshots of a whole tree to prove that nothing changed, and runs of kiv
// in this process or as the built executable, started through the harness's process layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/paths.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kiv::test {

namespace fs = std::filesystem;

#ifndef _WIN32
// A pipe whose ends are close-on-exec, for a test that starts a child of its own by hand.  Such a
// test starts no other child meanwhile, so pipe() and fcntl() need not be one step, and pipe2 is
// not on every system.
inline bool cloexec_pipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) return false;
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}
#endif

// Lets a number of threads start their work together, as std::latch does.  Not std::latch
// itself: where the C++ library has no futex to wait on (MinGW-w64's GCC 12), its atomic wait
// checks the value before taking the mutex that its notifier never takes, so a wake-up that
// comes between the two is lost and the thread sleeps for ever (on a loaded machine, now and
// then).  A condition variable waited on under its mutex loses none.
class StartGate {
 public:
  explicit StartGate(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) {
      opened_.notify_all();
      return;
    }
    opened_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int left_;
};

// A fresh, empty directory removed with everything in it when the object goes.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return path_; }
  fs::path root() const { return path_ / ".zel"; }
  fs::path kivery() const { return root() / "kivery"; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// <kivery>/<id> with an empty inbox/ and an info.json naming `session_id`.
fs::path make_perch(const fs::path& kivery, const std::string& id, const std::string& session_id);

// Every entry under `root` by relative path: file content, "<dir>" for directories.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);

struct SpoolRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t delivered;
};

// Creates the spool as other writers do and inserts one row; returns its id.
std::int64_t add_row(const fs::path& db, const std::string& from_id, const std::string& body,
                     std::int64_t created_at, std::int64_t ttl_seconds, std::int64_t delivered = 0);
std::vector<SpoolRow> rows(const fs::path& db);
// Sets the spool's journal mode ("wal", "delete"), which SQLite keeps in the file.
void set_journal_mode(const fs::path& db, const std::string& mode);

struct Outcome {
  int code = -1;  // -1 also when the run was killed at its bound, or could not be started
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a kiv command line in this process; `broken_stdout` makes every write to stdout fail.
Outcome run_here(const std::vector<std::string>& args, const Environment& env,
                 const std::string& input, bool broken_stdout = false);

// Runs the built kiv with `args` and `input`, the inherited environment less `unset` and with
// `env` set on top; kills it at `bound` (a generous one by default, only there to catch a hang).
Outcome run_kiv(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& unset = {},
                std::chrono::milliseconds bound = std::chrono::seconds(60));
// run_kiv() with `wrapper` (a program and its first arguments: strace, for one) run in front of
// the built kiv.
Outcome run_kiv_under(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset, std::chrono::milliseconds bound);

}  // namespace kiv::test
