// Independent calls spread over a few threads; see parallel.hpp.

#include "kiv/parallel.hpp"

#include "kiv/sys.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace kiv {

namespace {

// Threads joined when it goes, also on an exception (std::jthread is not in every library yet).
struct Joined {
  std::vector<std::thread> threads;
  Joined() = default;
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    for (std::thread& thread : threads) thread.join();
  }
};

}  // namespace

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
  std::vector<std::size_t> left;  // ranges no thread could be started for
  left.reserve(threads - 1);
  Joined workers;
  workers.threads.reserve(threads - 1);
  for (std::size_t range = 1; range < threads; ++range) {
    try {
      workers.threads.emplace_back(std::cref(part), begin(range), begin(range + 1));
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc
      left.push_back(range);
    }
  }
  part(0, begin(1));
  for (const std::size_t range : left) part(begin(range), begin(range + 1));
}

void spread(std::size_t count, std::size_t per_thread,
            const std::function<void(std::size_t, std::size_t)>& part) {
  constexpr std::size_t kMostThreads = 8;
  if (count < 2 * per_thread) return in_parallel(count, 1, part);
  in_parallel(count, threads_for(count, per_thread, kMostThreads, sys::usable_cores()), part);
}

}  // namespace kiv
