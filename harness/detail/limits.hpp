// The room a limit on processes leaves the suite: under RLIMIT_NPROC (ulimit -u) the threads the
// runner starts count against the same limit as the tools they run, so the runner measures the
// room when a run starts and runs no more tests at once than fit.  Linux: linux/limits.cpp (the
// limit counts every thread of the user, read from /proc); Windows: win32/limits.cpp (no such
// limit); other POSIX systems: posix/limits.cpp (not measured).
#pragma once

#include <optional>

#include "harness/runner.hpp"  // TaskRoom

namespace harness {

// The room now; nullopt where no limit applies (none set, or a privileged user the limit does not
// bind) or where the tasks in use cannot be counted.
std::optional<TaskRoom> task_room();

}  // namespace harness
