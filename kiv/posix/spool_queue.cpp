// The line at a spool on POSIX, kept as byte-range locks in spool.db-queue beside it.
//
// A process joining the line takes a ticket, the system-wide monotonic clock in nanoseconds, and
// holds a one-byte read lock at that offset of the queue file for as long as it stands in line.
// Its turn has come when no other process holds a lock below its ticket (F_GETLK over the range
// before it), so turns go in the order the tickets were drawn.  A process that dies leaves the
// line with its locks; nothing has to be cleaned up.  The line orders and never excludes: two
// processes that draw their tickets in the same instant may both go, and SQLite's lock, which
// every writer takes anyway, keeps them apart.  Nothing here can make kiv fail; a queue file that
// cannot be used (a FIFO, a link, a full disk) only leaves kiv waiting on SQLite's lock alone.
//
// POSIX locks belong to the process and any close() of the file drops all of them, so the queue
// file is opened by nothing else and each Turn has its own descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kiv/spool_files.hpp"

namespace kiv {

namespace {

// How often a waiter looks whether its turn has come: a turn lasts one short transaction.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

int open_queue(int dir_fd, const std::string& name) {
  const int fd =
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

off_t draw_ticket() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<off_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1;
}

bool lock_byte(int fd, off_t at) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  while (::fcntl(fd, F_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether another process holds a place before `ticket`.
bool anyone_before(int fd, off_t ticket) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;  // conflicts with every lock, so every place held is reported
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = ticket;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return false;  // cannot tell: go
  return probe.l_type != F_UNLCK;
}

}  // namespace

Turn::Turn(Turn&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Turn::~Turn() {
  if (fd_ >= 0) ::close(fd_);  // leaves the line
}

Turn SpoolFiles::wait_turn(std::chrono::steady_clock::time_point until) const {
  Turn turn;
  const std::string name = filename_.substr(filename_.rfind('/') + 1);
  turn.fd_ = open_queue(held_, queue_file(name));
  if (turn.fd_ < 0) return turn;
  const off_t ticket = draw_ticket();
  if (!lock_byte(turn.fd_, ticket)) return Turn();
  while (anyone_before(turn.fd_, ticket) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLookAgain);
  }
  return turn;
}

}  // namespace kiv
