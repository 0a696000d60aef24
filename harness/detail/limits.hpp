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

#include <cstddef>
#include <optional>

namespace harness {

struct TaskRoom {
  std::size_t limit = 0;   // the most tasks the user may have
  std::size_t in_use = 0;  // the tasks the user has now, the suite's own among them
};

struct DescriptorRoom {
  std::size_t limit = 0;   // the most descriptors the suite process may hold open
  std::size_t in_use = 0;  // the descriptors it holds open now
};

// The room now; nullopt where no limit applies (none set, or a privileged user the limit does not
// bind) or where the tasks in use cannot be counted.
std::optional<TaskRoom> task_room();

// The descriptor room now; nullopt where no limit applies or it is too high to bind a run.
std::optional<DescriptorRoom> descriptor_room();

}  // namespace harness
