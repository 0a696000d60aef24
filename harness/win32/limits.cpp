// Windows has no per-user limit on processes for a console program to meet.
#include "harness/detail/limits.hpp"

namespace harness {

std::optional<TaskRoom> task_room() {
  return std::nullopt;
}

}  // namespace harness
