// The seeded order: the generator's published sequence, draws without bias, every permutation
// equally likely, and the same order from the same seed on every build.
#include "harness/shuffle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace harness {
namespace {

TEST(ShuffleTest, GeneratorGivesTheReferenceSequence) {
  // SplitMix64's reference outputs for seed 1234567: a printed seed must mean the same order on
  // every platform and compiler, so the arithmetic may not drift.
  SplitMix64 rng(1234567);
  const std::uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                                    9817491932198370423ULL, 4593380528125082431ULL,
                                    16408922859458223821ULL};
  for (const auto value : expected) EXPECT_EQ(rng.next(), value);
}

TEST(ShuffleTest, BoundedDrawsAreUnbiased) {
  // With a bound of two thirds of 2^64, taking the raw value modulo the bound would land in the
  // lower half of the range two times in three.
  const std::uint64_t bound = 0xAAAAAAAAAAAAAAAAULL;
  SplitMix64 rng(42);
  int low = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const std::uint64_t r = rng.below(bound);
    ASSERT_LT(r, bound);
    low += r < bound / 2 ? 1 : 0;
  }
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 0.5, 0.02);

  SplitMix64 one(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(one.below(1), 0u);
}

TEST(ShuffleTest, EveryPermutationIsEquallyLikely) {
  // 6000 seeds over the 6 orders of 3 items: about 1000 each.  The classic faulty shuffle (a
  // swap partner drawn from all n items every time) gives 889 or 1111.
  std::map<std::vector<int>, int> seen;
  for (std::uint64_t seed = 0; seed < 6000; ++seed) {
    std::vector<int> items{0, 1, 2};
    SplitMix64 rng(seed);
    shuffle(items, rng);
    ++seen[items];
  }
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, count] : seen) EXPECT_NEAR(count, 1000, 80);
}

TEST(ShuffleTest, RunOrderIsRoundsOrTheSameShuffleForTheSameSeed) {
  EXPECT_EQ(run_order(3, 2, std::nullopt), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(run_order(0, 5, 9), std::vector<std::size_t>{});

  // Pinned: an order printed in an old log must come out again.
  EXPECT_EQ(run_order(7, 1, 7), (std::vector<std::size_t>{5, 6, 4, 3, 1, 0, 2}));
  EXPECT_EQ(run_order(3, 2, 7), (std::vector<std::size_t>{1, 2, 0, 2, 1, 0}));

  auto shuffled = run_order(5, 40, 123);
  EXPECT_EQ(shuffled, run_order(5, 40, 123));
  EXPECT_NE(shuffled, run_order(5, 40, 124));
  std::sort(shuffled.begin(), shuffled.end());
  auto plain = run_order(5, 40, std::nullopt);
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(shuffled, plain) << "every run of every test, each once";
}

}  // namespace
}  // namespace harness
