// What the POSIX side of the system layer (files.cpp, locks.cpp, threads.cpp, process.cpp) shares:
// errno as an error code, stats in kiv's terms, kiv's words for a failed open, whole writes, and
// the one way File, Dir and Lock hand on and close the descriptor each owns.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kiv/sys.hpp"
#include "system_facilities.hpp"

namespace kiv::sys::posix {

inline std::error_code last_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

inline std::string component(std::string_view name) {
  return std::string(name);
}

inline Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

inline std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline Stat to_stat(const struct stat& st) {
#if HOOK_CHAIN_HAVE_ST_MTIM
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#else  // Apple and the BSDs before POSIX named them
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#endif
  Stat out;
  out.kind = kind_of(st.st_mode);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.mtime_ns = nanoseconds(mtime);
  out.ctime_ns = nanoseconds(ctime);
  return out;
}

// Why an open with O_NOFOLLOW (and O_DIRECTORY where asked) failed, in kiv's words where the
// system's would mislead: ELOOP means a link, ENOTDIR a non-directory at the last step.
inline std::error_code open_failure(int dir_fd, const std::string& name, bool want_directory) {
  const int saved = errno;
  // Nothing is there: with O_NOFOLLOW even a dangling link would have given ELOOP.
  if (saved == ENOENT) return {ENOENT, std::generic_category()};
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fault::symlink;
    if (want_directory && !S_ISDIR(st.st_mode)) return Fault::not_directory;
    if (!want_directory && !S_ISREG(st.st_mode)) return Fault::not_regular;
  }
  return {saved != 0 ? saved : EIO, std::generic_category()};
}

// Makes a file's data durable.  fdatasync skips the times nobody reads back; on Apple, fsync only
// hands the data to the drive, whose cache may lose it, and F_FULLFSYNC is what flushes it.
inline bool sync_data(int fd) {
#if HOOK_CHAIN_HAVE_F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;  // not every file system can: fsync then
#endif
#if HOOK_CHAIN_HAVE_FDATASYNC
  return ::fdatasync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

inline void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Writes all of `bytes` to `fd`; false, with errno telling why, when a write failed.  A
// descriptor left non-blocking by whoever made it (a host's stdout pipe) is waited on until it
// takes more, as a blocking one would be: a full pipe is a slow reader, not a failure.
inline bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The descriptor `fd` held, handed on: the object moved from keeps none.
inline int take_fd(int& fd) noexcept {
  return std::exchange(fd, -1);
}

// `fd` closed (if open) and given `from`'s descriptor, for a move assignment.
inline void move_fd(int& fd, int& from) noexcept {
  if (&fd == &from) return;
  close_quietly(fd);
  fd = take_fd(from);
}

}  // namespace kiv::sys::posix
