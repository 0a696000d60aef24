// The operating-system layer kiv stands on: directories reached one verified step at a time, so
// that no entry below the data root is followed if it is a symbolic link (or, on Windows, a
// reparse point); files opened only when they are regular and without blocking; claims that never
// overwrite; locks that go with the process; and the process's own streams and environment.
// sys.cpp holds what every system shares; posix/ (files.cpp, locks.cpp, threads.cpp,
// process.cpp) and win32/sys.cpp implement the rest.
//
// Nothing here throws for a failure of the system: every step reports a std::error_code, where
// kiv's own reasons (a link, not a regular file, over the size bound) come from fault_category().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::sys {

namespace fs = std::filesystem;

// Why an entry is not what kiv can use, beside the system's own error codes.
enum class Fault {
  symlink = 1,    // "a symbolic link"
  not_regular,    // "not a regular file"
  not_directory,  // "not a directory"
  too_large,      // "larger than its size bound"
  lock_busy,      // "held by another process"
};
const std::error_category& fault_category();
std::error_code make_error_code(Fault fault);

// What an entry is, without following it.
enum class Kind { missing, regular, directory, link, other };

struct Stat {
  Kind kind = Kind::missing;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // file index on Windows
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;  // change time; on Windows the last write time again
  std::uint64_t links = 1;    // how many names the file has
  bool same_file(const Stat& other) const {
    return kind == other.kind && device == other.device && inode == other.inode;
  }
};

// The message for `ec`, never throwing.
std::string describe(const std::error_code& ec);

// A file opened for reading, only ever a regular file.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  const Stat& stat() const { return stat_; }
  // The whole content; Fault::too_large when it holds more than `limit` bytes.
  std::optional<std::string> read_all(std::size_t limit, std::error_code& ec);
  // Reads up to `size` bytes at `offset`: the count, 0 at the end; 0 with `ec` set on an error.
  // A file truncated meanwhile reads short; nothing faults, as a mapped one would.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size, std::error_code& ec);
  // The file's content up to the size its stat gave, in one read where the system gives it all
  // at once (no second read to find the end): what a file that grew since holds beyond is not
  // read.  For scans that can tell a changed file by its stat.
  std::optional<std::string> read_once(std::size_t limit, std::error_code& ec);

 private:
  friend class Dir;
  // Reads up to `size` bytes from where the last read ended: the count, 0 at the end; 0 with
  // `ec` set on an error.
  std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec);

#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  Stat stat_;
};

// A file's content, read only: a large one mapped where the system can (no copy, and only the
// pages looked at are touched), a small one, or any where mapping fails, read into memory.
class View {
 public:
  View() = default;
  View(View&& other) noexcept;
  View& operator=(View&& other) noexcept;
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::string_view text() const { return {data_, size_}; }

 private:
  friend class Dir;
  const char* data_ = "";
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string copy_;
};

// An open directory.  Names handed to its members are single path components.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens `path` as given, links in it followed: for the data root, which the user names.
  static Dir open_root(const fs::path& path, std::error_code& ec);

  bool is_open() const;
  const fs::path& path() const { return path_; }
#ifndef _WIN32
  // The descriptor itself, for code that reaches entries below it on its own (SQLite's files of
  // a spool, see spool_files.hpp); it stays this object's.
  int descriptor() const {
    return fd_;
  }
#endif

  // The subdirectory `name`; Fault::symlink or Fault::not_directory when it is something else.
  Dir sub(std::string_view name, std::error_code& ec) const;
  // The same, created private to the user (0700) when it is missing.
  Dir make_sub(std::string_view name, std::error_code& ec) const;

  // What `name` is, without following it; Kind::missing (and no error) when nothing is there.
  Stat stat(std::string_view name, std::error_code& ec) const;
  Stat self_stat(std::error_code& ec) const;

  // Opens `name` for reading without following a link and without blocking on a FIFO or device;
  // anything but a regular file is refused.
  File open_regular(std::string_view name, std::error_code& ec) const;
  // open_regular() and File::read_all() in one.
  std::optional<std::string> read(std::string_view name, std::size_t limit,
                                  std::error_code& ec) const;

  // read(), as a View.
  std::optional<View> view(std::string_view name, std::size_t limit, std::error_code& ec) const;

  // Creates `name` (never an existing entry: errc::file_exists), private to the user (0600),
  // holding `content`; with `durable` flushed to the disk before it returns.
  std::error_code create(std::string_view name, std::string_view content,
                         bool durable = false) const;
  // Removes the file (or link) `name`; errc::no_such_file_or_directory when there is none.
  std::error_code remove(std::string_view name) const;
  // Moves `name` to `to`/`new_name`, never replacing an entry there (errc::file_exists).
  std::error_code move(std::string_view name, const Dir& to, std::string_view new_name) const;
  // Moves `name` over `target` in this directory, replacing it: for kiv's own state files only
  // (the session cache, the record of misses, the notice memory; see rewrite.hpp), never a message.
  std::error_code replace(std::string_view name, std::string_view target) const;

  // The names in the directory, "." and ".." left out, in no particular order.
  std::vector<std::string> list(std::error_code& ec) const;

  // Opens `sub`/`name` as open_regular() would through sub(sub), following a link at neither
  // step, in one call where the system has one: for scanning many perches' descriptors.
  File open_regular_below(std::string_view sub, std::string_view name, std::error_code& ec) const;
  // What `sub`/`leaf` is, without following `leaf` (Kind::missing, and no error, when nothing is
  // there), in one call: for telling whether a perch's descriptor changed, never for opening it.
  // A link at `sub` may be followed: the answer only tells a change, and nothing is opened.
  Stat stat_below(std::string_view sub, std::string_view leaf, std::error_code& ec) const;

 private:
  friend class Lock;

#ifndef _WIN32
  // `fd`, just opened, as a File when it is a regular file; otherwise closed, with the fault.
  static File regular_file(int fd, std::error_code& ec);
#endif

  fs::path path_;
#ifndef _WIN32
  int fd_ = -1;
#endif
};

// An exclusive lock on a lock file, held until the object goes; the system drops it when the
// process ends, however it ends.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the lock on `name` (created 0600 when missing), waiting at most `wait`;
  // Fault::lock_busy when another process kept it that long.
  static Lock acquire(const Dir& dir, std::string_view name, std::chrono::milliseconds wait,
                      std::error_code& ec);
  // Takes the lock on an existing `name` if nobody holds it, at once; Fault::lock_busy otherwise.
  static Lock take_existing(const Dir& dir, std::string_view name, std::error_code& ec);
  // Creates `name` already locked (errc::file_exists when it exists): through `scratch`, a
  // private name that is locked first and then moved into place, so that nobody ever sees `name`
  // unlocked while its creator lives.
  static Lock create_held(const Dir& dir, std::string_view scratch, std::string_view name,
                          std::error_code& ec);

  bool held() const;
  // Removes the lock file while the lock is still held, then lets go.
  void remove_and_release(const Dir& dir, std::string_view name);

 private:
  // Each system's side.  Opens the lock file `name` (created 0600 when missing and `create`),
  // only a regular file, never through a link, without taking the lock.
  static Lock open_file(const Dir& dir, std::string_view name, bool create, std::error_code& ec);
  // One try at the lock, at once: Fault::lock_busy while another process holds it.
  std::error_code try_take();

#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The process's standard streams, unbuffered.
// Reads up to `size` bytes from standard input: the count, 0 at its end, -1 on an error.
long read_stdin(char* buffer, std::size_t size);
// Writes all of `bytes` to standard output (1) or standard error (2); false when that failed.
bool write_fd(int which, std::string_view bytes);

// The variable `name` as text (UTF-8 on Windows); std::nullopt when unset.
std::optional<std::string> env_text(const char* name);
// The variable `name` as a path; std::nullopt when unset or empty.
std::optional<fs::path> env_path(const char* name);

// This process's id, for unique names.
std::uint64_t process_id();
// How many cores this process may run on (its affinity where the system tells it); at least 1.
std::size_t usable_cores();
// Threads started one at a time, each for a call of `job` with the number it was started for, all
// joined when this goes, also on an exception.  For in_parallel() (parallel.hpp), which does the
// calls no thread could be started for itself; `job` must not throw and must outlive this.
// The stacks the threads of parallel passes run on: made when the first pass asks for them, used
// again by every later pass that fits, and given back when this goes, so that the passes of one
// lookup cost one mapping and fault in their stacks once.  Each system's own.
class ThreadStacks {
 public:
  ThreadStacks();
  ~ThreadStacks();
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;

 private:
  friend class Threads;
  struct State;
  std::unique_ptr<State> state_;
};
class Threads {
 public:
  // `stacks` must outlive this, and serve one Threads at a time.
  Threads(std::size_t most, ThreadStacks& stacks, const std::function<void(std::size_t)>& job);
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Starts job(k), 0 < k < most, on a thread of its own; false when none could be started (a
  // limit on processes, no memory).
  bool start(std::size_t k);

 private:
  struct State;  // each system's own
  std::unique_ptr<State> state_;
};
// Nanoseconds since the Unix epoch from the wall clock, the clock file times are stamped with.
std::int64_t wall_clock_ns();

// Turns off what would kill a hook on a broken pipe (SIGPIPE) and any text translation of the
// standard streams, so that bytes pass through unchanged.
void prepare_process();

}  // namespace kiv::sys

template <>
struct std::is_error_code_enum<kiv::sys::Fault> : std::true_type {};
