#include "orvane/data/initial_splats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvane/data/random.h"

namespace orvane {
namespace {

// The settings createInitialSplats reads, together as the command line holds them.
struct RunConfig {
  TrainConfig train;
  ModelConfig model;
  ProcessConfig process;
};

// The generator's sequence is fixed by the standard; these values anchor every seeded draw.
TEST(Random, MersenneTwisterSequence) {
  std::mt19937 standard;
  standard.discard(9999);
  EXPECT_EQ(standard(), 4123659995u);
  std::mt19937 seeded(42);
  EXPECT_EQ(seeded(), 1608637542u);
  EXPECT_EQ(seeded(), 3421126067u);

  std::mt19937 rng(42);
  EXPECT_EQ(uniformFloat(rng), 1608637542.0f / 4294967296.0f);
  EXPECT_EQ(uniformDouble64(rng), (3421126067.0 + 4083286876.0 * 4294967296.0) / 18446744073709551616.0);
}

TEST(Random, PolarNormalDraws) {
  // With seed 42 the first pair (u, v) = (2*1608637542/2^32 - 1, 2*3421126067/2^32 - 1) lies in
  // the unit circle, so it gives the first two values.
  const float u = 2.0f * (1608637542.0f * 0x1p-32f) - 1.0f;
  const float v = 2.0f * (3421126067.0f * 0x1p-32f) - 1.0f;
  const float s = u * u + v * v;
  ASSERT_LT(s, 1.0f);
  const float f = std::sqrt(-2.0f * std::log(s) / s);
  std::mt19937 rng(42);
  NormalDraws normal(0.0f, 0.70710677f);
  EXPECT_FLOAT_EQ(normal(rng), 0.70710677f * u * f);
  EXPECT_FLOAT_EQ(normal(rng), 0.70710677f * v * f);
  EXPECT_EQ(rng(), 4083286876u);  // the second value came from the cache
}

std::vector<float> line(std::initializer_list<std::array<float, 3>> points) {
  std::vector<float> out;
  for (const auto& p : points) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KnnScales, SmallExamples) {
  EXPECT_EQ(computeKnnScales(line({{0, 0, 0}, {5, 5, 5}})), std::vector<float>(6, 0.0f));
  EXPECT_TRUE(computeKnnScales({}).empty());
  // Half-extents 0.5, 0.5, 0: m = 1, cap = 0.1; both raw sizes exceed it.
  const auto three = computeKnnScales(line({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  for (float s : three) EXPECT_FLOAT_EQ(s, std::log(0.1f));
  // Coincident and non-finite points are no neighbours: such a point falls back on m / cbrt(N).
  const float nan = std::nanf("");
  const auto odd = computeKnnScales(line({{0, 0, 0}, {0, 0, 0}, {nan, 0, 0}, {10, 10, 10}}));
  ASSERT_EQ(odd.size(), 12u);
  for (float s : odd) EXPECT_TRUE(std::isfinite(s));
}

// Points on the diagonal with gaps alternating 0.01 and 0.02 per axis. Comparing every pair finds
// both neighbours of a point; above 4096 points the windows along x, y and z each meet the nearest
// neighbour, so it fills both slots.
TEST(KnnScales, AllPairsUpTo4096ThenAxisWindows) {
  auto diagonal = [](size_t n) {
    std::vector<float> p;
    float t = 0;
    for (size_t i = 0; i < n; ++i) {
      p.insert(p.end(), {t, t, t});
      t += (i % 2 == 0) ? 0.01f : 0.02f;
    }
    return p;
  };
  const float nearest = std::sqrt(3.0f) * 0.01f, second = std::sqrt(3.0f) * 0.02f;
  const auto exact = computeKnnScales(diagonal(4096));
  const auto windowed = computeKnnScales(diagonal(4097));
  for (size_t i : {101u, 2000u, 4000u}) {
    EXPECT_NEAR(exact[3 * i], std::log((nearest + second) / 4), 1e-2) << i;
    EXPECT_NEAR(windowed[3 * i], std::log((nearest + nearest) / 4), 1e-2) << i;
  }
}

Dataset oneViewDataset() {
  Dataset d;
  SceneView view;
  view.camera.fovX = 1.2;
  view.camera.fovY = 0.9;
  d.train.views.push_back(view);
  return d;
}

// One random splat from seed 42, worked out from the generator's first twelve outputs.
TEST(CreateInitialSplats, RandomCloudDrawsByHand) {
  const uint32_t g[12] = {1608637542, 3421126067, 4083286876, 787846414,  3143890026, 3348747335,
                          2571218620, 2563451924, 670094950,  1914837113, 669991378,  429389014};
  float u[12];
  for (int i = 0; i < 12; ++i) u[i] = static_cast<float>(g[i]) * 0x1p-32f;
  RunConfig options;
  options.train.maxSplats = 1;
  options.model.shDegree = 0;
  options.process.seed = 42 + (7ull << 32);  // only the low 32 bits seed the generator
  const SplatData s = createInitialSplats(oneViewDataset(), options.train, options.model, options.process);
  ASSERT_EQ(s.count(), 1u);
  const float depth = std::exp(std::log(0.05f) + u[3] * (0.0f - std::log(0.05f)));
  EXPECT_FLOAT_EQ(s.transforms[2], depth);
  EXPECT_FLOAT_EQ(s.transforms[0], std::tan((u[1] - 0.5f) * 1.2f) * depth);
  EXPECT_FLOAT_EQ(s.transforms[1], std::tan((u[2] - 0.5f) * 0.9f) * depth);
  const float q[4] = {2 * u[4] - 1, 2 * u[5] - 1, 2 * u[6] - 1, 2 * u[7] - 1};
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(s.transforms[3 + k], q[k] / len);
  EXPECT_FLOAT_EQ(s.transforms[7], 0.0f);  // ln(1 / cbrt(1))
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(0.5f + kShC0 * s.sh[c], u[8 + c], 1e-6);
  const float alpha = 0.1f + 0.15f * u[11];
  EXPECT_FLOAT_EQ(s.opacity[0], std::log(alpha / (1 - alpha)));
}

TEST(CreateInitialSplats, RandomCloudScaleCountAndSeed) {
  RunConfig options;
  options.model.shDegree = 1;
  Dataset d = oneViewDataset();
  const SplatData cloud = createInitialSplats(d, options.train, options.model, options.process);
  ASSERT_EQ(cloud.count(), 10000u);
  EXPECT_EQ(cloud.sh.size(), 10000u * 12);
  EXPECT_FLOAT_EQ(cloud.transforms[7], std::log(1.0f / std::cbrt(10000.0f)));
  for (size_t i = 0; i < cloud.count(); ++i) {
    ASSERT_GE(cloud.transforms[10 * i + 2], 0.05f * 0.999f);
    ASSERT_LE(cloud.transforms[10 * i + 2], 1.0f * 1.001f);
  }
  EXPECT_EQ(createInitialSplats(d, options.train, options.model, options.process).transforms, cloud.transforms);
  options.process.seed = 43;
  EXPECT_NE(createInitialSplats(d, options.train, options.model, options.process).transforms, cloud.transforms);

  // Two cameras 2 apart: a = max(3 * (2 + 2) / 2, 1) = 6.
  SceneView second = d.train.views[0];
  second.camera.position = {0, 2, 0};
  d.train.views.push_back(second);
  options.train.maxSplats = 500;
  const SplatData wide = createInitialSplats(d, options.train, options.model, options.process);
  EXPECT_EQ(wide.count(), 500u);
  EXPECT_FLOAT_EQ(wide.transforms[7], std::log(6.0f / std::cbrt(500.0f)));
  options.train.randomInitSceneScale = 2.0f;
  EXPECT_FLOAT_EQ(createInitialSplats(d, options.train, options.model, options.process).transforms[7], std::log(2.0f / std::cbrt(500.0f)));
  options.train.maxSplats = 0;
  const SplatData none = createInitialSplats(d, options.train, options.model, options.process);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(none.shDegree, 1u);
}

TEST(CreateInitialSplats, ColmapPointsBecomeSplats) {
  RunConfig options;
  options.train.maxSplats = 1;  // does not cap this source
  options.train.renderMode = RenderMode::mip;
  Dataset d = oneViewDataset();
  d.points = InitialPointCloud{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0.1f, 0.2f, 0.3f, 0, 0, 0, -1, -1, -1}};
  const SplatData s = createInitialSplats(d, options.train, options.model, options.process);
  ASSERT_EQ(s.count(), 3u);
  EXPECT_EQ(s.shDegree, 3u);
  EXPECT_EQ(s.sh.size(), 3u * 48);
  EXPECT_EQ(s.sh[0], 0.1f);
  EXPECT_EQ(s.sh[48 * 2 + 2], -1.0f);
  EXPECT_EQ(s.sh[3], 0.0f);
  EXPECT_EQ(s.opacity, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.transforms[13], 1.0f);
  EXPECT_FLOAT_EQ(s.transforms[17], std::log(0.1f));
  EXPECT_EQ(s.renderMode, RenderMode::mip);
  EXPECT_TRUE(s.hasScale && s.hasRotation && s.hasOpacity && s.hasColor);
  EXPECT_FALSE(s.hasUpAxis);

  d.points = InitialPointCloud{};  // read but empty: the random cloud
  EXPECT_EQ(createInitialSplats(d, options.train, options.model, options.process).count(), 1u);
}

TEST(CreateInitialSplats, InitPly) {
  SplatData ply;
  ply.shDegree = 0;
  ply.renderMode = RenderMode::mip;
  for (float x : {0.0f, 1.0f, 0.0f}) {
    ply.transforms.insert(ply.transforms.end(), {x, x == 0 && ply.count() == 2 ? 1.0f : 0.0f, 0, 1, 0, 0, 0, -4, -4, -4});
    ply.sh.insert(ply.sh.end(), {0.5f, 0.5f, 0.5f});
    ply.opacity.push_back(1);
  }
  Dataset d = oneViewDataset();
  d.initSplats = ply;
  RunConfig options;
  SplatData s = createInitialSplats(d, options.train, options.model, options.process);
  EXPECT_TRUE(s.hasScale);
  EXPECT_FLOAT_EQ(s.transforms[7], std::log(0.1f));  // nearest-neighbour scales
  EXPECT_EQ(s.sh.size(), 3u * 16 * 3);
  EXPECT_EQ(s.sh[16 * 3], 0.5f);
  EXPECT_EQ(s.sh[3], 0.0f);
  EXPECT_EQ(s.renderMode, RenderMode::mip);

  d.initSplats->hasScale = true;
  options.train.renderMode = RenderMode::defaultMode;
  options.model.shDegree = 0;
  s = createInitialSplats(d, options.train, options.model, options.process);
  EXPECT_EQ(s.transforms[7], -4.0f);
  EXPECT_EQ(s.renderMode, RenderMode::defaultMode);
}

}  // namespace
}  // namespace orvane
