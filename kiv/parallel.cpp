// Independent calls spread over a few threads; see parallel.hpp.

#include "kiv/parallel.hpp"

#include "kiv/sys.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace kiv {

std::size_t threads_for(std::size_t calls, std::size_t per_thread, std::size_t most,
                        std::size_t cores) {
  const std::size_t wanted = per_thread == 0 ? 1 : calls / per_thread;
  // The floor of 1 is applied last, so too few calls or a core count of 0 still gives one thread:
  // 100 calls at 125 a thread want 0 and get 1.
  return std::max<std::size_t>(1, std::min({wanted, most, cores}));
}

void in_parallel(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& part,
                 sys::ThreadStacks* stacks) {
  if (count == 0) return;
  threads = std::clamp<std::size_t>(threads, 1, count);
  if (threads == 1) return part(0, count);
  const std::function<void(std::size_t)> range = [&](std::size_t k) {
    // Neighbours compute the same boundary, so no index is missed or done twice: 10 calls on 3
    // threads split into [0,3), [3,6) and [6,10).
    part(k * count / threads, (k + 1) * count / threads);
  };
  std::vector<std::size_t> left;  // the ranges no thread could be started for
  // Reserved before any thread starts, so that push_back below never allocates, and so cannot
  // throw, while ranges run.
  left.reserve(threads - 1);
  std::optional<sys::ThreadStacks> own;
  // Declared after `range` and `own`, so it is destroyed before them.
  sys::Threads started(threads, stacks != nullptr ? *stacks : own.emplace(), range);
  for (std::size_t k = 1; k < threads; ++k) {
    if (!started.start(k)) left.push_back(k);
  }
  range(0);
  for (const std::size_t k : left) range(k);
}

void spread(std::size_t count, std::size_t per_thread,
            const std::function<void(std::size_t, std::size_t)>& part, sys::ThreadStacks* stacks) {
  constexpr std::size_t kMostThreads = 8;
  if (count < 2 * per_thread) return in_parallel(count, 1, part);
  in_parallel(count, threads_for(count, per_thread, kMostThreads, sys::usable_cores()), part,
              stacks);
}

}  // namespace kiv
