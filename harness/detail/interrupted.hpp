// What both interrupt watchers (posix/interrupt.cpp, win32/interrupt.cpp) do the same way once
// the tools are dead: tell the run's reports, remove the sandboxes, name the kept ones and print
// the one line; and the warning of a watcher that could not start.  detail/interrupted.cpp
// implements it.
#pragma once

#include <string_view>

#include "harness/detail/live.hpp"

namespace harness {

// The part of an interrupt that is the same on every platform, once the tools are dead: tells the
// listeners of `alive` (the run's reports, which close with what ran), removes the sandboxes,
// names those kept for failed tests ("NAME: sandbox kept: PATH", their failure sections will
// never be printed), and prints the one line, the tests in name order
// ("interrupted by SIGINT while running 2 tests: a, b", or "interrupted by SIGINT; no test was
// running").
void remove_sandboxes_and_report(const live::Snapshot& alive, std::string_view what);

// The warning of a watcher that could not start (a process limit), with the system's reason.
void warn_no_watcher(std::string_view reason);

}  // namespace harness
