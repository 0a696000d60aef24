// Leftover processes where there is no /proc to read and no subreaper to adopt orphans (macOS,
// the BSDs, and the posix-fallbacks build on Linux): a run's leftovers are what is still in its
// tool's process group when the tool has ended.  The group is killed while the tool is unreaped,
// so that its group id cannot yet have been handed to anyone else.  POSIX has no call that lists
// a group's members, and with the tool a zombie in its own group, kill(-group, 0) succeeds
// whether or not anything else is left: so they are ended, but none can be named.  A helper that
// left the group (setsid) is neither found nor ended here; Linux's implementation finds it.
#include <signal.h>
#include <sys/types.h>

#include "harness/posix/leftovers.hpp"

namespace harness {
namespace {

void kill_group(std::int64_t leader) {
  const auto pid = static_cast<pid_t>(leader);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
}

}  // namespace

void become_subreaper() {}

std::vector<LeftoverProcess> end_leftovers(std::int64_t leader, const std::vector<std::string>&,
                                           const HeldPipes&) {
  kill_group(leader);
  return {};
}

// Without a subreaper nothing below the suite but its runs' tools is its child, so there is
// nothing more to end; the tools whose reaping is under way are not touched.
void kill_runs(const std::vector<live::RunEntry>& runs, const std::vector<std::int64_t>&) {
  for (const auto& run : runs) kill_group(run.process.pid);
}

// Without a subreaper the suite adopts no orphan: its only children are its runs' tools.
std::vector<LeftoverProcess> end_unclaimed() {
  return {};
}

}  // namespace harness
