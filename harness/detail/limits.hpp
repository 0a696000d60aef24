// The room the system's limits leave the suite, measured when a run starts so that the runner
// starts no more tests at once than fit:
//  - under RLIMIT_NPROC (ulimit -u) the threads the runner starts count against the same limit
//    as the tools they run.  Linux: linux/limits.cpp (the limit counts every thread of the user,
//    read from /proc); Windows: win32/limits.cpp (no such limit); other POSIX systems:
//    posix/limits.cpp (not measured);
//  - under RLIMIT_NOFILE (ulimit -n) every pipe end and file a test's runs hold open at once
//    counts against the suite process's own table.  POSIX: posix/descriptor_room.cpp; Windows
//    has no such limit for a console program to meet (win32/limits.cpp).
#pragma once

#include <optional>

#include "harness/runner.hpp"  // TaskRoom, DescriptorRoom

namespace harness {

// The room now; nullopt where no limit applies (none set, or a privileged user the limit does not
// bind) or where the tasks in use cannot be counted.
std::optional<TaskRoom> task_room();

// The descriptor room now; nullopt where no limit applies or it is too high to bind a run.
std::optional<DescriptorRoom> descriptor_room();

}  // namespace harness
