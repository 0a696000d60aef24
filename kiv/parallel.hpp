// Independent calls spread over a few threads.
//
// A lookup among a thousand perches stats each perch's info.json, a thousand system calls whose
// cost is the kernel's walk of each path (a few microseconds each on a virtual machine, most of it
// waiting on memory), and none of which depends on another: spread over eight cores they end in
// a fraction of the time, as git's preloaded index does for its lstat of every tracked file.  The
// reads of the perches a lookup must read go the same way.  Only a loop long enough to pay for
// starting threads (tens of microseconds each) is split, and never over more threads than the
// cores the process may run on.
#pragma once

#include <cstddef>
#include <functional>

#include "kiv/sys.hpp"

namespace kiv {

// How many threads, the caller's among them, `calls` calls of about equal cost deserve: one for
// every `per_thread` of them, but at most `most` and at most `cores`; at least 1.
std::size_t threads_for(std::size_t calls, std::size_t per_thread, std::size_t most,
                        std::size_t cores);

// Calls `part(begin, end)` for contiguous ranges that together cover [0, count) once, one range
// a thread, on `threads` threads with the calling one among them, and returns when every range
// is done.  A thread that cannot be started (a limit on processes, no memory) leaves its range
// to the thread that tried to start it, so the work is always done.  `part` must not throw.
// The threads run on `stacks`, which passes made one after another may share (one mapping, see
// sys::ThreadStacks); without it, on stacks of this pass's own.
void in_parallel(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& part,
                 sys::ThreadStacks* stacks = nullptr);

// in_parallel() on threads_for(count, per_thread, 8, the cores this process may run on); a count
// of less than two threads' worth is run on the calling thread alone, without asking for cores.
void spread(std::size_t count, std::size_t per_thread,
            const std::function<void(std::size_t, std::size_t)>& part,
            sys::ThreadStacks* stacks = nullptr);

}  // namespace kiv
