// The console on POSIX: a terminal reads colour escapes as they are, with nothing to turn on.
#include <unistd.h>

#include "harness/detail/terminal.hpp"

namespace harness {

struct ConsoleColour::State {};

bool is_terminal(StdStream stream) {
  return ::isatty(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

ConsoleColour::ConsoleColour() = default;
ConsoleColour::~ConsoleColour() = default;

bool ConsoleColour::works(StdStream) const {
  return true;
}

}  // namespace harness
