// Windows has no per-user limit on processes, nor a small one on handles, for a console program to
// meet.
#include "harness/detail/limits.hpp"

namespace harness {

std::optional<TaskRoom> task_room() {
  return std::nullopt;
}

std::optional<DescriptorRoom> descriptor_room() {
  return std::nullopt;
}

}  // namespace harness
