// The process limit where there is no /proc to count a user's tasks from (macOS, the BSDs, the
// posix-fallbacks build): the room cannot be measured, so the runner takes none to be missing and
// leaves a thread it cannot start to its usual fallback (the test runs on the main thread).
#include "harness/detail/limits.hpp"

namespace harness {

std::optional<TaskRoom> task_room() {
  return std::nullopt;
}

}  // namespace harness
