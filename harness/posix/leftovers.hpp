// Processes a tool leaves behind: anything still running, after the tool's own process has
// ended, that the tool started.  The process layer ends them at the end of every run and reports
// them (ProcessOutput::leftovers); the interrupt watcher ends those of every run still going.
// Linux: linux/leftovers.cpp; other POSIX systems: posix/leftovers.cpp (the tool's process group
// alone); on Windows a run's job holds them (win32/process.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/detail/live.hpp"
#include "harness/detail/unclaimed.hpp"
#include "harness/process.hpp"

namespace harness {

// Makes the calling process the reaper of its orphaned descendants, once, where the system can
// (Linux: PR_SET_CHILD_SUBREAPER), so that a tool's helper that left its process group is still
// found: when the tool ends, the helper becomes the suite's child instead of init's.
void become_subreaper();

// Ends what the run whose child is `leader` has left running: its process group, the
// descendants of its child, and any child of the suite that carries all of the run's own
// environment entries `env` ("NAME=VALUE"; none: this test is skipped).  `leader` must not have
// been reaped yet, so that its pid and group id are still the run's.  Each is killed, those that
// are the suite's own children are reaped by their pid, and the ones found running are returned,
// in pid order.
// `held` names the run's output pipes that were still open at its bound (by the inode of the
// pipe; 0: not held), so that a leftover that holds one is marked as holding it.
struct HeldPipes {
  std::uint64_t out = 0;
  std::uint64_t err = 0;
};
std::vector<LeftoverProcess> end_leftovers(std::int64_t leader, const std::vector<std::string>& env,
                                           const HeldPipes& held = {});

// For an interrupt: kills every process of these runs (as above), reaping none of them, and then
// every other process below the suite, reaping those that are its children; the tools whose
// reaping is under way (`being_reaped`, pids) are not touched.
void kill_runs(const std::vector<live::RunEntry>& runs,
               const std::vector<std::int64_t>& being_reaped);

}  // namespace harness
