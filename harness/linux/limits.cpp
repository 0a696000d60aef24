// The process limit on Linux.  RLIMIT_NPROC bounds the tasks (threads, every process's included)
// whose real user is the caller's, across the whole system; the kernel does not apply it to a
// user with CAP_SYS_RESOURCE or CAP_SYS_ADMIN, which root has.  The tasks in use are counted from
// /proc/PID/status, its Uid (real first) and Threads lines; a process that ends meanwhile is
// simply not counted.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "harness/detail/limits.hpp"

namespace harness {
namespace {

// The threads of process `pid` when its real user is `uid`, else 0.
std::size_t threads_of(const std::string& pid, uid_t uid) {
  std::ifstream status("/proc/" + pid + "/status");
  bool ours = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      ours = std::stoul(line.substr(4)) == uid;
      if (!ours) return 0;
    } else if (line.starts_with("Threads:") && ours) {
      return std::stoul(line.substr(8));
    }
  }
  return 0;
}

std::optional<std::size_t> tasks_of(uid_t uid) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  std::size_t tasks = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      tasks += threads_of(name, uid);
    } catch (const std::exception&) {
      // A line cut short as the process ended: not counted.
    }
  }
  return tasks;
}

}  // namespace

std::optional<TaskRoom> task_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  if (::geteuid() == 0) return std::nullopt;
  const auto in_use = tasks_of(::getuid());
  if (!in_use) return std::nullopt;
  return TaskRoom{static_cast<std::size_t>(limit.rlim_cur), *in_use};
}

}  // namespace harness
