// Close-on-exec descriptors on every POSIX system: pipe2 or its locked fallback, and the marking
// that stands in for posix_spawn's closefrom.
#include "harness/posix/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "harness/detail/live.hpp"
#include "system_facilities.hpp"

namespace harness {
namespace {

void mark(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The open descriptors as /dev/fd lists them (Linux, macOS, the BSDs with fdescfs).  Where /dev/fd
// holds only the standard three whatever is open (FreeBSD without fdescfs), the listing misses
// the descriptor that reads it: then it counts as no listing at all.
bool listed_descriptors(std::vector<int>& fds) {
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  bool saw_own = false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0) continue;
    if (fd == own) {
      saw_own = true;
    } else {
      fds.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  return saw_own;
}

}  // namespace

std::optional<int> make_cloexec_pipe(int (&fds)[2]) {
#if HOOK_CHAIN_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
  auto no_start = live::no_start_under_way();
  if (::pipe(fds) != 0) return errno;
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
#endif
  return std::nullopt;
}

bool spawn_closes_descriptors() {
  return HOOK_CHAIN_HAVE_SPAWN_CLOSEFROM != 0;
}

void mark_descriptors_close_on_exec() {
  std::vector<int> fds;
  if (listed_descriptors(fds)) {
    for (const int fd : fds) {
      if (fd > STDERR_FILENO) mark(fd);
    }
    return;
  }
  // Probed one by one up to the limit, which is small where there is no /dev/fd to list.
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
  for (long fd = STDERR_FILENO + 1; fd < limit; ++fd) mark(static_cast<int>(fd));
}

}  // namespace harness
