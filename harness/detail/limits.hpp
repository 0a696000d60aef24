// The room a limit on processes leaves the suite: under RLIMIT_NPROC (ulimit -u) the threads the
// runner starts count against the same limit as the tools they run, so the runner measures the
// room when a run starts and runs no more tests at once than fit.  Linux: linux/limits.cpp (the
// limit counts every thread of the user, read from /proc); Windows: win32/limits.cpp (no such
// limit); other POSIX systems: posix/limits.cpp (not measured).
#pragma once

#include <cstddef>
#include <optional>

namespace harness {

struct TaskRoom {
  std::size_t limit = 0;   // the most tasks the user may have
  std::size_t in_use = 0;  // the tasks the user has now, the suite's own among them
};

// The room now; nullopt where no limit applies (none set, or a privileged user the limit does not
// bind) or where the tasks in use cannot be counted.
std::optional<TaskRoom> task_room();

}  // namespace harness
