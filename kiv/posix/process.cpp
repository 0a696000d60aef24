// The process on POSIX: its standard streams, its environment, its id, the wall clock, and the
// signal that would kill a hook whose reader went away.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "kiv/posix/common.hpp"
#include "kiv/sys.hpp"

namespace kiv::sys {

using namespace posix;

long read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(0, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

bool write_fd(int which, std::string_view bytes) {
  return write_all(which, bytes);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

std::int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void prepare_process() {
  // A host that stops reading must see a failed write (and kiv exit 0), not a killed hook.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kiv::sys
