// One write per warning line: stderr is unbuffered, and a single fwrite of the whole line keeps
// concurrent warnings from splitting one another.
#include "harness/warn.hpp"

#include <cstdio>
#include <string>

namespace harness {

void warn(std::string_view message) {
  std::string line = "warning: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace harness
