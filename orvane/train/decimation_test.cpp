#include "orvane/train/decimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

// Splat i has position x = i and DC red = i, so kept rows can be recognised.
SplatData model(const std::vector<float>& opacities, uint32_t shDegree = 1) {
  SplatData s;
  s.shDegree = shDegree;
  const std::size_t coeffs = 3 * shCoefficientCount(shDegree);
  for (std::size_t i = 0; i < opacities.size(); ++i) {
    s.transforms.insert(s.transforms.end(), {float(i), 0, 0, 1, 0, 0, 0, -1, -1, -1});
    std::vector<float> sh(coeffs, float(i));
    s.sh.insert(s.sh.end(), sh.begin(), sh.end());
    s.opacity.push_back(opacities[i]);
    s.refineGrad.push_back(1), s.refineVisible.push_back(1), s.refineScreenSize.push_back(1);
  }
  return s;
}

std::vector<float> keptRows(const SplatData& s) {
  std::vector<float> rows;
  for (std::size_t i = 0; i < s.count(); ++i) rows.push_back(s.transforms[10 * i]);
  return rows;
}

TEST(Decimation, KeepsMostOpaqueInOldOrder) {
  SplatData s = model({0.0f, 3.0f, -2.0f, 5.0f, 1.0f, -4.0f});
  decimateSplats(s, 50);
  EXPECT_EQ(keptRows(s), (std::vector<float>{1, 3, 4}));
  ASSERT_EQ(s.sh.size(), 3u * 12);
  EXPECT_EQ(s.sh[12], 3.0f);  // the second kept row's coefficients are those of splat 3
  EXPECT_EQ(s.sh[35], 4.0f);
  EXPECT_EQ(s.opacity, (std::vector<float>{3.0f, 5.0f, 1.0f}));
  EXPECT_EQ(s.refineGrad, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.refineVisible, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.refineScreenSize, (std::vector<float>{0, 0, 0}));
}

TEST(Decimation, TargetRounding) {
  std::vector<float> opacities(50);
  for (int i = 0; i < 50; ++i) opacities[i] = float(i) / 10;
  SplatData s = model(opacities);
  decimateSplats(s, 1);  // 50 x 1 % = 0.5: at least one is kept
  EXPECT_EQ(keptRows(s), (std::vector<float>{49}));

  SplatData three = model({1, 2, 3});
  decimateSplats(three, 99);  // 2.97 -> 2
  EXPECT_EQ(keptRows(three), (std::vector<float>{1, 2}));
}

TEST(Decimation, NanLastTiesByIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SplatData s = model({nan, 2.0f, nan, 2.0f, 2.0f, -1.0f});
  decimateSplats(s, 50);
  EXPECT_EQ(keptRows(s), (std::vector<float>{1, 3, 4}));

  // Saturated logits tie at sigmoid 1; index order decides.
  SplatData saturated = model({nan, 200.0f, 100.0f, nan, 300.0f});
  decimateSplats(saturated, 40);
  EXPECT_EQ(keptRows(saturated), (std::vector<float>{1, 2}));

  // Only NaN: still a valid order, the first ones kept.
  SplatData allNan = model({nan, nan, nan, nan});
  decimateSplats(allNan, 50);
  EXPECT_EQ(keptRows(allNan), (std::vector<float>{0, 1}));
}

TEST(Decimation, StableSigmoidBothBranches) {
  EXPECT_FLOAT_EQ(stableSigmoid(0), 0.5f);
  EXPECT_FLOAT_EQ(stableSigmoid(2), 1.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_FLOAT_EQ(stableSigmoid(-2), std::exp(-2.0f) / (1.0f + std::exp(-2.0f)));
  EXPECT_GT(stableSigmoid(-100), 0.0f);  // the naive form would give 0 only at -inf
  EXPECT_EQ(stableSigmoid(100), 1.0f);
}

}  // namespace
}  // namespace orvane
