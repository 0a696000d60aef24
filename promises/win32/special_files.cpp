// Windows has no named pipes in its file system: a FIFO cannot be laid down there.
#include "special_files.hpp"

namespace promises {

harness::Status make_fifo(const std::filesystem::path&) {
  return harness::Error{"Windows has no named pipes in its file system"};
}

}  // namespace promises
