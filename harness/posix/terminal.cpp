// The console on POSIX: a terminal reads colour escapes as they are, with nothing to turn on; a
// stream and a path are one file when their device and inode are.
#include <sys/stat.h>
#include <unistd.h>

#include "harness/detail/terminal.hpp"

namespace harness {

struct ConsoleColour::State {};

bool is_terminal(StdStream stream) {
  return ::isatty(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool is_stream_target(const std::filesystem::path& p, StdStream stream) {
  struct stat of_path {
  }, of_stream{};
  return ::stat(p.c_str(), &of_path) == 0 &&
         ::fstat(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO, &of_stream) == 0 &&
         of_path.st_dev == of_stream.st_dev && of_path.st_ino == of_stream.st_ino;
}

ConsoleColour::ConsoleColour() = default;
ConsoleColour::~ConsoleColour() = default;

bool ConsoleColour::works(StdStream) const {
  return true;
}

}  // namespace harness
