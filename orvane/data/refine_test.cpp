#include "orvane/data/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane/data/random.h"

namespace orvane {
namespace {

float logit(float p) { return std::log(p / (1 - p)); }
float opacityOf(float l) { return 1 / (1 + std::exp(-l)); }

// n splats spread on a line (so the robust bounds are sane), unit scale, identity rotation.
SplatData lineOf(size_t n, uint32_t degree = 0) {
  SplatData s;
  s.shDegree = degree;
  for (size_t i = 0; i < n; ++i) {
    s.transforms.insert(s.transforms.end(), {static_cast<float>(i), 0, 0, 1, 0, 0, 0, -2, -2, -2});
    for (uint32_t c = 0; c < 3 * shCoefficientCount(degree); ++c) s.sh.push_back(static_cast<float>(i));
    s.opacity.push_back(logit(0.5f));
  }
  s.ensureRefineStats();
  return s;
}

TrainConfig quietConfig() {
  TrainConfig c;
  c.scaleDecay = 0;  // most cases look at the shape only
  return c;
}

TEST(AddWeightedUnique, DrawsByHand) {
  // Seed 42: u = (1608637542 + 3421126067 * 2^32) * 2^-64 = 0.7965...; with weights 3, 1 the goal
  // 4u = 3.19 is first reached at index 1, the lighter splat.
  std::mt19937 rng(42);
  std::vector<uint8_t> chosen(2, 0);
  uint32_t count = 0;
  addWeightedUnique({3, 1}, 1, chosen, rng, count);
  EXPECT_EQ(chosen, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(rng(), 4083286876u);  // exactly two outputs used

  // Weights that are not positive and finite never count; a round without any stops drawing.
  std::mt19937 other(42);
  std::vector<uint8_t> none(4, 0);
  count = 0;
  addWeightedUnique({0, -1, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}, 3,
                    none, other, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(other(), 1608637542u);  // untouched

  std::mt19937 third(42);
  std::vector<uint8_t> some(3, 0);
  some[1] = 1;
  count = 5;
  addWeightedUnique({1, 100, 1}, 5, some, third, count);
  EXPECT_EQ(some, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(count, 7u);
}

TEST(Refine, NotARefinementIteration) {
  struct Case {
    uint32_t iter, every;
    size_t n;
  };
  for (const Case& c : {Case{0, 100, 5}, Case{150, 100, 5}, Case{100, 0, 5}, Case{100, 100, 0}}) {
    SplatData s = lineOf(c.n);
    s.refineGrad.clear();
    const SplatData before = s;
    TrainConfig config;
    config.refineEvery = c.every;
    std::mt19937 rng(1), copy(1);
    const RefineResult r = refineSplatsOrvaneStyle(s, config, c.iter, rng);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.countBefore, c.n);
    EXPECT_TRUE(r.rowRemap.empty());
    EXPECT_EQ(s.transforms, before.transforms);
    EXPECT_TRUE(s.refineGrad.empty());
    EXPECT_EQ(rng(), copy());
  }
}

TEST(Refine, AllUnhealthyKeepsEverySplat) {
  SplatData s = lineOf(3);
  for (float& o : s.opacity) o = logit(0.01f);
  s.refineGrad = {1, 1, 1};
  std::mt19937 rng(1);
  const RefineResult r = refineSplatsOrvaneStyle(s, TrainConfig{}, 100, rng);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(s.refineGrad, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.transforms[7], -2.0f);  // no decay either: the round ended early
}

TEST(Refine, PruneAndReplaceRemap) {
  SplatData s = lineOf(5);
  s.opacity[2] = logit(0.05f);  // pruned
  s.opacity[0] = logit(0.75f);  // the only splat that can replace it
  s.refineVisible = {1, 0, 1, 0, 0};
  std::mt19937 rng(3);
  const RefineResult r = refineSplatsOrvaneStyle(s, quietConfig(), 100, rng);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.rowRemap, (std::vector<uint32_t>{0, 1, 3, 4, kNewRow}));
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(r.replaced, 1u);
  EXPECT_EQ(r.added, 1u);
  ASSERT_EQ(s.count(), 5u);
  EXPECT_EQ(s.sh.size(), 15u);
  EXPECT_EQ(s.sh[12], 0.0f);  // the new splat copies splat 0's colour
  EXPECT_EQ(s.sh[6], 3.0f);   // old splat 3 is now row 2
  EXPECT_NEAR(opacityOf(s.opacity[0]), 0.5f, 1e-6);
  EXPECT_NEAR(opacityOf(s.opacity[4]), 0.5f, 1e-6);
  for (auto* stat : {&s.refineGrad, &s.refineVisible, &s.refineScreenSize}) {
    EXPECT_EQ(*stat, std::vector<float>(5, 0.0f));
  }
}

// An oversized splat is split without any draw before it, so its offsets are the first normals.
TEST(Refine, SplitGeometryAndOpacity) {
  struct Case {
    float opacity, minOpacity, expected;
    float rotation[4];
  };
  const Case cases[] = {
      {0.75f, 0.1f, 0.5f, {1, 0, 0, 0}},
      {0.999f, 0.1f, 0.9f, {2, 0, 0, 0}},
      {0.3f, 0.2f, 0.2f, {0.5f, 0.5f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SplatData s = lineOf(10);
    s.opacity[4] = logit(c.opacity);
    std::copy(c.rotation, c.rotation + 4, &s.transforms[43]);
    s.transforms[47] = std::log(0.2f);
    s.refineVisible[4] = 1;
    s.refineScreenSize[4] = 0.5f;
    TrainConfig config = quietConfig();
    config.lowOpacityRelocateThreshold = c.minOpacity;
    const SplatData before = s;
    std::mt19937 rng(9), copy(9);
    const RefineResult r = refineSplatsOrvaneStyle(s, config, 100, rng);
    EXPECT_EQ(r.oversized, 1u);
    ASSERT_EQ(s.count(), 11u);
    EXPECT_NEAR(opacityOf(s.opacity[4]), c.expected, 1e-5);
    EXPECT_EQ(s.opacity[10], s.opacity[4]);
    for (int a = 0; a < 3; ++a) {
      // Opposite sides of the old centre, scales divided by sqrt(2).
      EXPECT_NEAR(s.transforms[100 + a] + s.transforms[40 + a], 2 * before.transforms[40 + a], 1e-5);
      EXPECT_NEAR(s.transforms[107 + a], before.transforms[47 + a] - std::log(std::sqrt(2.0f)), 1e-6);
      EXPECT_EQ(s.transforms[47 + a], s.transforms[107 + a]);
    }
    NormalDraws normal(0, 0.70710677f);
    const float n1 = normal(copy), n2 = normal(copy), n3 = normal(copy);
    const float local[3] = {0.2f * n1, std::exp(-2.0f) * n2, std::exp(-2.0f) * n3};
    const float half = std::sqrt(local[0] * local[0] + local[1] * local[1] + local[2] * local[2]);
    float dx = s.transforms[100] - before.transforms[40], dy = s.transforms[101], dz = s.transforms[102];
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), half, 1e-5);  // rotation keeps the length
    if (c.rotation[0] == 1) {
      EXPECT_NEAR(dx, local[0], 1e-6);
      EXPECT_NEAR(dy, local[1], 1e-6);
    }
    // The new splat carries the normalised rotation; the old keeps its own.
    const float len = std::sqrt(c.rotation[0] * c.rotation[0] + c.rotation[1] * c.rotation[1] +
                                c.rotation[2] * c.rotation[2] + c.rotation[3] * c.rotation[3]);
    EXPECT_FLOAT_EQ(s.transforms[103], c.rotation[0] / len);
    EXPECT_EQ(s.transforms[43], c.rotation[0]);
  }
}

TEST(Refine, GrowthTargetsAndLimits) {
  // Ten visible splats above the gradient threshold, two unhealthy ones.
  auto model = [] {
    SplatData s = lineOf(12);
    for (size_t i = 0; i < 10; ++i) {
      s.refineVisible[i] = 1;
      s.refineGrad[i] = 0.01f;
    }
    s.opacity[10] = s.opacity[11] = logit(0.01f);
    return s;
  };
  struct Case {
    uint32_t iter, growthStop, maxSplats;
    uint32_t pruned, replaced, above, target, budget, highGrad, count;
  };
  const Case cases[] = {
      // target round(2.5) = 3, budget 3 - 2 = 1.
      {100, 15000, 1000, 2, 2, 10, 3, 1, 1, 13},
      // after the growth stop only the pruned are replaced.
      {100, 100, 1000, 2, 2, 0, 0, 0, 0, 12},
      // at the limit nothing is chosen or split; pruning still happens.
      {100, 15000, 10, 2, 0, 0, 0, 0, 0, 10},
      // room for one more: the replacement takes it, growth finds no room.
      {100, 15000, 11, 2, 2, 0, 0, 0, 0, 11},
  };
  for (const Case& c : cases) {
    SplatData s = model();
    TrainConfig config = quietConfig();
    config.growthStopIter = c.growthStop;
    config.maxSplats = c.maxSplats;
    std::mt19937 rng(5);
    const RefineResult r = refineSplatsOrvaneStyle(s, config, c.iter, rng);
    EXPECT_EQ(r.pruned, c.pruned) << c.maxSplats;
    EXPECT_EQ(r.replaced, c.replaced) << c.maxSplats;
    EXPECT_EQ(r.aboveThreshold, c.above) << c.maxSplats;
    EXPECT_EQ(r.target, c.target) << c.maxSplats;
    EXPECT_EQ(r.growthBudget, c.budget) << c.maxSplats;
    EXPECT_EQ(r.highGrad, c.highGrad) << c.maxSplats;
    EXPECT_EQ(s.count(), c.count) << c.maxSplats;
    EXPECT_EQ(r.rowRemap.size(), s.count());
  }
}

TEST(Refine, OpacityThresholdForChoosing) {
  // Opacity 0.15 is healthy (>= 0.1) but below 1 - 0.9^2 = 0.19: never chosen for growth.
  SplatData s = lineOf(4);
  for (float& o : s.opacity) o = logit(0.15f);
  s.opacity[3] = logit(0.2f);
  s.refineVisible = {1, 1, 1, 1};
  s.refineGrad = {1, 1, 1, 1};
  TrainConfig config = quietConfig();
  config.growthSelectFraction = 1;
  std::mt19937 rng(5);
  const RefineResult r = refineSplatsOrvaneStyle(s, config, 100, rng);
  EXPECT_EQ(r.aboveThreshold, 4u);
  EXPECT_EQ(r.highGrad, 1u);
  EXPECT_EQ(r.rowRemap, (std::vector<uint32_t>{0, 1, 2, 3, kNewRow}));
  EXPECT_EQ(s.sh[12], 3.0f);
}

TEST(Refine, DecayWithoutReshapeLeavesRemapEmpty) {
  SplatData s = lineOf(4);
  s.transforms[7] = std::numeric_limits<float>::infinity();  // unhealthy scale: pruned
  TrainConfig config;
  config.totalTrainIters = 1000;
  std::mt19937 rng(5);
  SplatData clean = lineOf(4);
  RefineResult r = refineSplatsOrvaneStyle(clean, config, 100, rng);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.rowRemap.empty());
  EXPECT_FLOAT_EQ(clean.transforms[7], -2.0f + std::log(1.0f - 0.002f * 0.9f));
  r = refineSplatsOrvaneStyle(s, config, 1000, rng);  // progress 1: no decay
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(s.transforms[7], -2.0f);
}

TEST(Refine, FarAwaySplatIsPruned) {
  SplatData s = lineOf(100);
  // Robust extent on x is 90 - 10 = 80 (10th to 90th percentile): bound 8000 from the centre 50.
  s.transforms[10 * 99] = 50 + 8001;
  s.transforms[10 * 98] = 50 - 7999;
  std::mt19937 rng(5);
  const RefineResult r = refineSplatsOrvaneStyle(s, quietConfig(), 100, rng);
  EXPECT_EQ(r.pruned, 1u);
  ASSERT_EQ(r.rowRemap.size(), 99u);
  EXPECT_EQ(r.rowRemap.back(), 98u);
}

TEST(Refine, SeededRunsRepeat) {
  auto run = [](uint32_t seed) {
    SplatData s = lineOf(200, 1);
    for (size_t i = 0; i < 200; ++i) {
      s.refineVisible[i] = (i % 3) ? 1.0f : 0.0f;
      s.refineGrad[i] = 0.001f * static_cast<float>(i % 17);
      s.refineScreenSize[i] = (i % 50 == 0) ? 0.4f : 0.1f;
      if (i % 23 == 0) s.opacity[i] = logit(0.01f);
    }
    std::mt19937 rng(seed);
    const RefineResult r = refineSplatsOrvaneStyle(s, TrainConfig{}, 200, rng);
    return std::make_pair(r.rowRemap, s.transforms);
  };
  const auto a = run(42), b = run(42), c = run(43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.first.size(), 200u);
}

}  // namespace
}  // namespace orvane
