// Named pipes on POSIX: mkfifo.
#include <sys/stat.h>

#include <cerrno>

#include "harness/fs.hpp"
#include "special_files.hpp"

namespace promises {

harness::Status make_fifo(const std::filesystem::path& path) {
  if (mkfifo(harness::path_to_utf8(path).c_str(), 0600) != 0) {
    return harness::Error::from_errno(errno);
  }
  return harness::Done{};
}

}  // namespace promises
