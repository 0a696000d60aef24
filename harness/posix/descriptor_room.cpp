// The descriptor limit on POSIX: RLIMIT_NOFILE's soft limit, and the descriptors open now, found
// by asking for each number below the limit in turn (no /proc needed).  A limit far above what
// any run holds binds nothing and is not counted, so that a high limit costs no start-up time.
#include <fcntl.h>
#include <sys/resource.h>

#include "harness/detail/limits.hpp"

namespace harness {
namespace {

// Above this the suite never comes near the limit: a thousand tests at once, each with a few
// dozen descriptors, still fit.
constexpr rlim_t kBindingLimit = 65536;

}  // namespace

std::optional<DescriptorRoom> descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kBindingLimit) {
    return std::nullopt;
  }
  DescriptorRoom room{.limit = static_cast<std::size_t>(limit.rlim_cur)};
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++room.in_use;
  }
  return room;
}

}  // namespace harness
