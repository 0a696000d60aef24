// SpoolFiles on POSIX: a VFS named "kiv-perch" over SQLite's own unix VFS that reaches a spool's
// files through the perch's held descriptor.
//
// The design, and why.  The unix VFS opens, tests and deletes files by path (open(), stat(),
// access(), unlink(), and a directory opened by path to sync it), and does so not only in xOpen,
// xAccess and xDelete but from inside its file methods too: a journal's directory is synced at
// the first xSync, the -shm file is opened at the first xShmMap, a moved database is detected with
// stat().  Reimplementing the file methods would mean reimplementing its POSIX locking, its
// sharing of locks between connections of one process (closing any descriptor of a file drops
// all of the process's locks on it) and its shared memory; every other process that opens a spool
// by path relies on exactly those.  So the file methods stay SQLite's own, and only what they
// reach by path is redirected:
//
// - The spool is named to SQLite as "/.kiv-perch-fd/<fd>/spool.db", where <fd> is a descriptor
//   of the perch that SpoolFiles owns for as long as the connection lives.  SQLite derives its
//   other names from it ("...-journal", "...-wal", "...-shm") and the directory of each from it.
// - The unix VFS lets its system calls be replaced (sqlite3_vfs.xSetSystemCall).  The
//   replacements installed here look at the path: one under the prefix goes to openat(),
//   fstatat(), faccessat() or unlinkat() relative to <fd>, with O_NOFOLLOW, O_NONBLOCK and a
//   regular-file check after every open; any other path goes to the original call unchanged, so
//   every other connection in the process behaves as before.  A name under the prefix that is
//   not one plain entry is refused, never looked up.
// - xFullPathname keeps the name as it is (the unix one would resolve links and, with
//   SQLITE_OPEN_NOFOLLOW, refuse a link anywhere in the path, above the data root too).
// - The file format, journal mode, locks and shared memory are untouched: a spool written through
//   this VFS is the file any other SQLite reads, and both lock it the same way.
//
// The replaced calls are SQLite's testing interface and the table is process-wide: they are set
// once, before the first spool is opened, and a SQLite that refuses any of the ones needed makes
// every spool fail to open (fail closed) rather than fall back to paths.  fchdir() would have been
// simpler and is wrong: the working directory belongs to every thread of the process.  Paths
// through /proc/self/fd or /dev/fd would need /proc on Linux and mean something else on macOS.
// On Apple systems the base is "unix-posix": the default there picks its locking by statfs() of
// the path, which the prefix does not name.
#define _FILE_OFFSET_BITS 64  // struct stat as SQLite, built with large-file support, sees it

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv/spool_files.hpp"

namespace kiv {

namespace {

constexpr char kPrefix[] = "/.kiv-perch-fd/";
constexpr const char* kVfsName = "kiv-perch";

// Where a path SQLite hands a system call leads.
struct Route {
  enum Kind { elsewhere, refused, directory, entry } kind = elsewhere;
  int dir_fd = -1;
  const char* name = nullptr;  // for `entry`: one component, no '/'
};

Route route(const char* path) {
  Route r;
  if (path == nullptr || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return r;
  r.kind = Route::refused;
  const char* p = path + sizeof kPrefix - 1;
  long fd = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && fd < (1L << 30)) fd = fd * 10 + (*p++ - '0');
  if (p == digits || fd >= (1L << 30)) return r;
  r.dir_fd = static_cast<int>(fd);
  if (*p == '\0') {
    r.kind = Route::directory;
    return r;
  }
  if (*p != '/' || p[1] == '\0' || std::strchr(p + 1, '/') != nullptr) return r;
  if (std::strcmp(p + 1, ".") == 0 || std::strcmp(p + 1, "..") == 0) return r;
  r.kind = Route::entry;
  r.name = p + 1;
  return r;
}

int refuse(int error) {
  errno = error;
  return -1;
}

// The unix VFS and its original calls, captured once before the replacements go in.
struct Base {
  sqlite3_vfs* vfs = nullptr;
  int (*open)(const char*, int, int) = nullptr;
  int (*stat)(const char*, struct stat*) = nullptr;
  int (*lstat)(const char*, struct stat*) = nullptr;
  int (*access)(const char*, int) = nullptr;
  int (*unlink)(const char*) = nullptr;
  int (*open_directory)(const char*, int*) = nullptr;
};

Base& base() {
  static Base b;
  return b;
}

int duplicate(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // SQLite keeps clear of 0, 1 and 2
}

int open_here(const char* path, int flags, int mode) {
  const Route r = route(path);
  if (r.kind == Route::elsewhere) return base().open(path, flags, mode);
  if (r.kind == Route::refused) return refuse(EINVAL);
  if (r.kind == Route::directory) return duplicate(r.dir_fd);
  const int fd = ::openat(r.dir_fd, r.name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  // Only a regular file, and once it is known to be one, with blocking I/O again.
  struct stat st;
  int why = 0;
  if (::fstat(fd, &st) != 0) {
    why = errno;
  } else if (!S_ISREG(st.st_mode)) {
    why = EINVAL;
  } else if (const int status = ::fcntl(fd, F_GETFL);
             status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    why = errno;
  }
  if (why == 0) return fd;
  ::close(fd);
  return refuse(why);
}

int stat_here(const char* path, struct stat* st) {
  const Route r = route(path);
  if (r.kind == Route::elsewhere) return base().stat(path, st);
  if (r.kind == Route::refused) return refuse(EINVAL);
  if (r.kind == Route::directory) return ::fstat(r.dir_fd, st);
  return ::fstatat(r.dir_fd, r.name, st, AT_SYMLINK_NOFOLLOW);
}

int lstat_here(const char* path, struct stat* st) {
  if (route(path).kind == Route::elsewhere) return base().lstat(path, st);
  return stat_here(path, st);
}

int access_here(const char* path, int mode) {
  const Route r = route(path);
  if (r.kind == Route::elsewhere) return base().access(path, mode);
  if (r.kind == Route::refused) return refuse(EINVAL);
  const char* name = r.kind == Route::directory ? "." : r.name;
  struct stat st;
  if (::fstatat(r.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return refuse(ELOOP);
  return mode == F_OK ? 0 : ::faccessat(r.dir_fd, name, mode, 0);
}

int unlink_here(const char* path) {
  const Route r = route(path);
  if (r.kind == Route::elsewhere) return base().unlink(path);
  if (r.kind != Route::entry) return refuse(EPERM);
  return ::unlinkat(r.dir_fd, r.name, 0);
}

// SQLite's openDirectory(): the directory a file is in, opened to be synced.
int open_directory_here(const char* path, int* fd) {
  const Route r = route(path);
  if (r.kind == Route::elsewhere) return base().open_directory(path, fd);
  *fd = r.kind == Route::entry ? duplicate(r.dir_fd) : -1;
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (route(name).kind != Route::entry || length >= static_cast<std::size_t>(size)) {
    return SQLITE_CANTOPEN;
  }
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// Only names under the prefix (and SQLite's nameless temporary files) are opened here.
int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  if (name != nullptr && route(name).kind != Route::entry) return SQLITE_CANTOPEN;
  return base().vfs->xOpen(vfs, name, file, flags, out_flags);
}

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  if (route(name).kind != Route::entry) return SQLITE_IOERR_DELETE;
  return base().vfs->xDelete(vfs, name, sync_dir);
}

int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  *result = 0;
  if (route(name).kind != Route::entry) return SQLITE_OK;
  return base().vfs->xAccess(vfs, name, flags, result);
}

template <typename Function>
bool capture(sqlite3_vfs* vfs, const char* name, Function& original) {
  original = reinterpret_cast<Function>(vfs->xGetSystemCall(vfs, name));
  return original != nullptr;
}

template <typename Function>
bool replace(sqlite3_vfs* vfs, const char* name, Function replacement) {
  return vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) ==
         SQLITE_OK;
}

// Registers the VFS once; the empty string, or why it could not be.
std::string install() {
  if (sqlite3_initialize() != SQLITE_OK) return "SQLite could not be initialised";
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix-posix");
  if (unix_vfs == nullptr) unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr ||
      unix_vfs->xGetSystemCall == nullptr) {
    return "this SQLite has no unix VFS whose system calls can be replaced";
  }
  Base& b = base();
  b.vfs = unix_vfs;
  if (!capture(unix_vfs, "open", b.open) || !capture(unix_vfs, "stat", b.stat) ||
      !capture(unix_vfs, "access", b.access) || !capture(unix_vfs, "unlink", b.unlink) ||
      !capture(unix_vfs, "openDirectory", b.open_directory)) {
    return "this SQLite's unix VFS lacks a system call kiv must replace";
  }
  const bool has_lstat = capture(unix_vfs, "lstat", b.lstat);
  if (!replace(unix_vfs, "open", &open_here) || !replace(unix_vfs, "stat", &stat_here) ||
      !replace(unix_vfs, "access", &access_here) || !replace(unix_vfs, "unlink", &unlink_here) ||
      !replace(unix_vfs, "openDirectory", &open_directory_here) ||
      (has_lstat && !replace(unix_vfs, "lstat", &lstat_here))) {
    for (const char* name : {"open", "stat", "access", "unlink", "openDirectory", "lstat"}) {
      unix_vfs->xSetSystemCall(unix_vfs, name, nullptr);  // back to SQLite's own
    }
    return "this SQLite's unix VFS refused a replaced system call";
  }
  static sqlite3_vfs vfs = *unix_vfs;
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.xFullPathname = &full_pathname;
  vfs.xOpen = &open_file;
  vfs.xDelete = &delete_file;
  vfs.xAccess = &access_file;
  if (sqlite3_vfs_register(&vfs, /*makeDflt=*/0) != SQLITE_OK) return "cannot register a VFS";
  return {};
}

const std::string& installed() {
  static const std::string problem = install();
  return problem;
}

}  // namespace

SpoolFiles::SpoolFiles(SpoolFiles&& other) noexcept
    : filename_(std::move(other.filename_)), vfs_(other.vfs_), held_(other.held_) {
  other.held_ = -1;
}

SpoolFiles& SpoolFiles::operator=(SpoolFiles&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    filename_ = std::move(other.filename_);
    vfs_ = other.vfs_;
    held_ = other.held_;
    other.held_ = -1;
  }
  return *this;
}

SpoolFiles::~SpoolFiles() {
  if (held_ >= 0) ::close(held_);
}

std::string side_file_fault(const sys::Dir& perch, std::string_view name) {
  std::error_code ec;
  const sys::Stat st = perch.stat(name, ec);
  if (ec) return sys::describe(ec);
  if (st.kind == sys::Kind::missing || st.kind == sys::Kind::regular) return {};
  return sys::describe(st.kind == sys::Kind::link ? sys::Fault::symlink : sys::Fault::not_regular);
}

std::optional<SpoolFiles> SpoolFiles::hold(const sys::Dir& perch, std::string_view name,
                                           std::string& error) {
  if (const std::string& problem = installed(); !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  SpoolFiles files;
  files.held_ = duplicate(perch.descriptor());
  if (files.held_ < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  files.filename_ = kPrefix + std::to_string(files.held_) + "/" + std::string(name);
  files.vfs_ = kVfsName;
  return files;
}

}  // namespace kiv
