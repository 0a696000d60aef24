// A seeded order of test runs that is the same on every platform and standard library: the
// standard distributions are implementation-defined, so a seed printed by one build would not
// reproduce a run order on another.  SplitMix64 is the generator, the bounded draw rejects the
// biased low range, and the shuffle is Fisher-Yates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace harness {

// SplitMix64 (Steele, Lea and Flood): a 64-bit state advanced by a fixed odd constant and mixed.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // A uniform draw from [0, bound); bound must not be 0.
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t state_;
};

// Puts `items` in a uniformly random order drawn from `rng`.
template <class T>
void shuffle(std::vector<T>& items, SplitMix64& rng) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(rng.below(i));
    std::swap(items[i - 1], items[j]);
  }
}

// A seed for a run whose order nobody asked to reproduce, from the system's entropy and the clock.
std::uint64_t random_seed();

// The order of `repeat` runs of each of `tests` tests, as test indices: without a seed, round
// after round in index order (0, 1, ..., 0, 1, ...); with one, all runs shuffled together.
std::vector<std::size_t> run_order(std::size_t tests, unsigned repeat,
                                   std::optional<std::uint64_t> seed);

}  // namespace harness
