// Independent calls spread over a few threads; see parallel.hpp.

#include "kiv/parallel.hpp"

#include "kiv/sys.hpp"

#include <algorithm>
#include <functional>

namespace kiv {

std::size_t threads_for(std::size_t calls, std::size_t per_thread, std::size_t most,
                        std::size_t cores) {
  const std::size_t wanted = per_thread == 0 ? 1 : calls / per_thread;
  return std::max<std::size_t>(1, std::min({wanted, most, cores}));
}

void in_parallel(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t, std::size_t)>& part) {
  if (count == 0) return;
  threads = std::clamp<std::size_t>(threads, 1, count);
  const auto begin = [&](std::size_t range) { return range * count / threads; };
  sys::run_jobs(threads, [&](std::size_t range) { part(begin(range), begin(range + 1)); });
}

void spread(std::size_t count, std::size_t per_thread,
            const std::function<void(std::size_t, std::size_t)>& part) {
  constexpr std::size_t kMostThreads = 8;
  if (count < 2 * per_thread) return in_parallel(count, 1, part);
  in_parallel(count, threads_for(count, per_thread, kMostThreads, sys::usable_cores()), part);
}

}  // namespace kiv
