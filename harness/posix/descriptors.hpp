// Keeping descriptors from a tool: only its standard streams, 0, 1 and 2, may reach it.  Where
// the system gives the means (Linux: pipe2, posix_spawn's closefrom) each is used; elsewhere the
// fallbacks here do the same job, and the posix-fallbacks build runs them on Linux too.
#pragma once

#include <optional>

namespace harness {

// Makes a pipe whose two ends are close-on-exec from birth; returns the errno of a failure.
// Without pipe2, pipe() and fcntl() run while no child of the harness can be started (the start
// lock held exclusively, see live.hpp), so no tool ever inherits an end in between.  Must not be
// called while holding the start lock.
std::optional<int> make_cloexec_pipe(int (&fds)[2]);

// Whether posix_spawn can close every descriptor above 2 in the child itself.
bool spawn_closes_descriptors();

// For a system whose posix_spawn cannot: marks every open descriptor above 2 close-on-exec, so
// that one this process inherited, or one a library opened without the flag, never reaches the
// tool.  Cheap enough to run before each start.
void mark_descriptors_close_on_exec();

}  // namespace harness
