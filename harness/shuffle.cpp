// The seeded generator and the run order.  Everything here is plain 64-bit arithmetic, so a seed
// gives the same order wherever the suite is built.
#include "harness/shuffle.hpp"

#include <chrono>
#include <random>

namespace harness {

std::uint64_t SplitMix64::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t SplitMix64::below(std::uint64_t bound) {
  // 2^64 mod bound values at the bottom of the range would make the small results likelier;
  // they are drawn again.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t r = next();
    if (r >= threshold) return r % bound;
  }
}

std::uint64_t random_seed() {
  std::random_device device;
  const std::uint64_t entropy = (std::uint64_t{device()} << 32) ^ device();
  const auto now = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // Mixed once more so that a weak random_device still gives seeds that differ run to run.
  SplitMix64 mix(entropy ^ now);
  return mix.next();
}

std::vector<std::size_t> run_order(std::size_t tests, unsigned repeat,
                                   std::optional<std::uint64_t> seed) {
  std::vector<std::size_t> order;
  order.reserve(tests * repeat);
  for (unsigned round = 0; round < repeat; ++round) {
    for (std::size_t test = 0; test < tests; ++test) order.push_back(test);
  }
  if (seed) {
    SplitMix64 rng(*seed);
    shuffle(order, rng);
  }
  return order;
}

}  // namespace harness
