// What the suite ends as it ends itself: processes that a tool left running and that no run could
// claim as its own, so that none outlives the suite.  Linux: linux/leftovers.cpp (the suite's
// adopted orphans); other POSIX systems: posix/leftovers.cpp (none: without a subreaper the suite
// adopts none); Windows: win32/process.cpp (none: a run's job holds all its tool started, and
// dies with the run).
#pragma once

#include <vector>

#include "harness/process.hpp"

namespace harness {

// For the end of the suite, once every run has ended: kills and reaps, by pid, every child the
// suite still has.  Only an adopted orphan can be one: a helper that left its tool's process
// group and shed the environment its run is known by, so that no run could claim it.  Returns
// those found running, in pid order.
std::vector<LeftoverProcess> end_unclaimed();

}  // namespace harness
