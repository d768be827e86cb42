/*
 * Checks the random draws for their results and for how many generator outputs they use. The
 * second check runs two equally seeded generators, passes one through the code, and compares their
 * next outputs.
 */
#include "orvane/train/training_draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace orvane {
namespace {

TEST(TrainingDraws, UniformIndexStaysInRangeAndCoversIt) {
  std::mt19937 rng(42);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // Seven values are possible, 0 to 6, and 2000 draws must hit them all.
    const uint64_t v = uniformIndex(rng, 6);
    ASSERT_LE(v, 6u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(uniformIndex(rng, 0), 0u);
  for (int i = 0; i < 200; ++i) {
    // The largest bound served by a single output, where the range is exactly 2^32.
    EXPECT_LE(uniformIndex(rng, 0xFFFFFFFFull), 0xFFFFFFFFull);
    EXPECT_LE(uniformIndex(rng, 0x100000000ull), 0x100000000ull);  // the two-output branch
    // Every 64-bit value is valid here, so there is no bound to assert.
    uniformIndex(rng, ~0ull);
  }
  // Zero is reachable without drawing, so it consumes nothing.
  std::mt19937 a(1), b(1);
  uniformIndex(a, 0);
  EXPECT_EQ(a(), b());
}

TEST(TrainingDraws, ShuffleIsSeededPermutation) {
  std::vector<uint64_t> order(10);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<uint64_t> first = order, second = order;
  std::mt19937 a(42), b(42);
  shuffleViewOrder(first, a);
  shuffleViewOrder(second, b);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, order);
  std::vector<uint64_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, order);

  // The pass draws j for i = 0 .. n-2 in turn from a range that shrinks by one.
  std::mt19937 replay(42);
  std::vector<uint64_t> manual = order;
  for (std::size_t i = 0; i + 1 < manual.size(); ++i) {
    const uint64_t j = uniformIndex(replay, manual.size() - 1 - i);
    if (j != 0) std::swap(manual[i], manual[i + j]);
  }
  // Equality with the replay fixes the order of the draws as well as the result.
  EXPECT_EQ(manual, first);

  std::vector<uint64_t> one{0};
  std::mt19937 c(3), d(3);
  shuffleViewOrder(one, c);
  EXPECT_EQ(one, std::vector<uint64_t>{0});
  EXPECT_EQ(c(), d());  // a single view draws nothing
}

TEST(TrainingDraws, BackgroundNoise) {
  std::mt19937 rng(7), copy(7);
  float color[3] = {0.5f, 0.5f, 0.5f};
  addBackgroundNoise(color, 0.1f, rng);
  // The copy is advanced once per channel, in the same order as the code under test.
  for (float& c : color) {
    const auto u = static_cast<float>(static_cast<double>(copy()) * 0x1p-32);
    EXPECT_EQ(c, 0.5f + std::fma(0.2f, u, -0.1f));
    EXPECT_GE(c, 0.4f - 1e-6f);
    EXPECT_LE(c, 0.6f + 1e-6f);
  }
  // Matching next outputs show that exactly three were consumed.
  EXPECT_EQ(rng(), copy());

  std::mt19937 quiet(7), untouched(7);
  float same[3] = {0.1f, 0.2f, 0.3f};
  addBackgroundNoise(same, 0.0f, quiet);
  EXPECT_EQ(same[0], 0.1f);
  EXPECT_EQ(quiet(), untouched());
}

}  // namespace
}  // namespace orvane
