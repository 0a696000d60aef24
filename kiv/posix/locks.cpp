// Locks on POSIX: flock() on a lock file opened without following a link or blocking, which the
// system drops with the process however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kiv/posix/common.hpp"
#include "kiv/sys.hpp"

namespace kiv::sys {

using namespace posix;

// ---- Lock -------------------------------------------------------------------------------------

Lock::Lock(Lock&& other) noexcept : fd_(take_fd(other.fd_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  move_fd(fd_, other.fd_);
  return *this;
}

Lock::~Lock() {
  close_quietly(fd_);  // closing the descriptor drops the lock
}

bool Lock::held() const {
  return fd_ >= 0;
}

namespace {

// Opens a lock file: never through a link, never blocking on a FIFO, only a regular file.
int open_lock_file(int dir_fd, const std::string& name, int create_flags, std::error_code& ec) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create_flags, 0600);
  if (fd < 0) {
    ec = open_failure(dir_fd, name, false);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = Fault::not_regular;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool try_flock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Lock Lock::open_file(const Dir& dir, std::string_view name, bool create, std::error_code& ec) {
  Lock lock;
  lock.fd_ = open_lock_file(dir.fd_, component(name), create ? O_CREAT : 0, ec);
  return lock;
}

std::error_code Lock::try_take() {
  if (try_flock(fd_)) return {};
  return errno == EWOULDBLOCK ? std::error_code(Fault::lock_busy) : last_error();
}

Lock Lock::create_held(const Dir& dir, std::string_view scratch, std::string_view name,
                       std::error_code& ec) {
  ec.clear();
  Lock lock;
  const std::string scratch_entry = component(scratch);
  lock.fd_ = open_lock_file(dir.fd_, scratch_entry, O_CREAT | O_EXCL, ec);
  if (lock.fd_ < 0) return Lock();
  if (!try_flock(lock.fd_)) {
    ec = last_error();
    ::unlinkat(dir.fd_, scratch_entry.c_str(), 0);
    return Lock();
  }
  ec = dir.move(scratch, dir, name);
  if (ec) {
    ::unlinkat(dir.fd_, scratch_entry.c_str(), 0);
    return Lock();
  }
  return lock;
}

void Lock::remove_and_release(const Dir& dir, std::string_view name) {
  if (fd_ < 0) return;
  (void)dir.remove(name);
  close_quietly(fd_);
  fd_ = -1;
}

}  // namespace kiv::sys
