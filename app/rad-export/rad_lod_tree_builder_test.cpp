#include "app/rad-export/rad_lod_tree_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace nimbrel {
namespace {

RADSplat splatAt(float x, float y, float z, float scale = 0.1f, float opacity = 0.5f) {
  RADSplat s;
  s.center = {x, y, z};
  s.opacity = opacity;
  s.rgb = {0.5f, 0.25f, 0.75f};
  s.scale = {scale, scale, scale};
  s.quat = {0, 0, 0, 1};
  return s;
}

// The shape every built tree must have: the root first, children runs that cover every other
// position exactly once, and every run after its parent.
void expectWellFormed(const std::vector<RADSplat>& tree) {
  ASSERT_FALSE(tree.empty());
  std::vector<int> covered(tree.size(), 0);
  for (std::size_t p = 0; p < tree.size(); ++p) {
    const RADSplat& s = tree[p];
    ASSERT_EQ(s.childCount.has_value(), s.childStart.has_value());
    if (!s.childCount) continue;
    ASSERT_GE(*s.childCount, 1);
    ASSERT_LE(*s.childCount, RADLodTreeBuilder::kMaxChildren);
    ASSERT_GT(*s.childStart, static_cast<std::int64_t>(p));
    ASSERT_LE(*s.childStart + *s.childCount, static_cast<std::int64_t>(tree.size()));
    for (std::int64_t c = 0; c < *s.childCount; ++c) ++covered[*s.childStart + c];
    EXPECT_LE(s.opacity, 2.0f);
  }
  EXPECT_EQ(covered[0], 0);
  for (std::size_t p = 1; p < tree.size(); ++p) ASSERT_EQ(covered[p], 1) << p;
}

std::int64_t leafCount(const std::vector<RADSplat>& tree) {
  std::int64_t n = 0;
  for (const RADSplat& s : tree) n += !s.childCount;
  return n;
}

TEST(RADLodTreeBuilder, TooFewFiniteSplatsComeBackWithoutATree) {
  EXPECT_TRUE(RADLodTreeBuilder::build({}).empty());
  RADSplat bad = splatAt(1, 2, 3);
  bad.hasSH2 = true;
  bad.sh2[7] = std::numeric_limits<float>::quiet_NaN();
  RADSplat good = splatAt(4, 5, 6);
  good.childCount = 9;  // as it came
  good.childStart = 4;
  const auto out = RADLodTreeBuilder::build(std::vector<RADSplat>{bad, good});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].center, good.center);
  EXPECT_EQ(out[0].childCount, 9);
}

TEST(RADLodTreeBuilder, TwoSplatsInOneCellMergeIntoTheRoot) {
  const auto out = RADLodTreeBuilder::build(
      std::vector<RADSplat>{splatAt(0.01f, 0.01f, 0.01f), splatAt(0.02f, 0.01f, 0.01f)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].childStart, 1);
  EXPECT_EQ(out[0].childCount, 2);
  EXPECT_FALSE(out[1].childCount);
  EXPECT_FALSE(out[2].childStart);
  EXPECT_NEAR(out[0].center[0], 0.015f, 1e-6f);
  // The parent's extent along x covers both children.
  EXPECT_GT(std::max({out[0].scale[0], out[0].scale[1], out[0].scale[2]}), 0.1f);
}

TEST(RADLodTreeBuilder, FarApartSplatsMeetInTheRootEventually) {
  const auto out = RADLodTreeBuilder::build(
      std::vector<RADSplat>{splatAt(-500, 0, 0, 0.01f), splatAt(700, 3, -2, 0.01f)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].childCount, 2);
  expectWellFormed(out);
}

TEST(RADLodTreeBuilder, EveryFiniteSplatIsALeafExactlyOnce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-20, 20), scale(0.001f, 0.5f), unit(0, 1);
  std::vector<RADSplat> in;
  for (int i = 0; i < 3000; ++i) {
    RADSplat s = splatAt(pos(rng), pos(rng), pos(rng), scale(rng), unit(rng));
    s.quat = normalizedQuaternion(std::array<float, 4>{unit(rng), unit(rng), unit(rng), 1});
    if (i % 3 == 0) {
      s.hasSH1 = true;
      s.sh1.fill(0.25f);
    }
    in.push_back(roundedToHalfPrecision(s));
  }
  in[17].center[1] = std::numeric_limits<float>::infinity();
  const auto out = RADLodTreeBuilder::build(in);
  expectWellFormed(out);
  EXPECT_EQ(leafCount(out), 2999);
  // Leaves carry the inputs' values unchanged (a multiset compare on the first centre value).
  std::vector<float> inX, outX;
  for (std::size_t i = 0; i < in.size(); ++i) if (i != 17) inX.push_back(in[i].center[0]);
  for (const RADSplat& s : out) if (!s.childCount) outX.push_back(s.center[0]);
  std::sort(inX.begin(), inX.end());
  std::sort(outX.begin(), outX.end());
  EXPECT_EQ(inX, outX);
  // Parents above children that carry sh1 only in part have sh1; the root has it.
  EXPECT_TRUE(out[0].hasSH1);
  EXPECT_FALSE(out[0].hasSH2);
}

// One cell holding more children than a 16-bit count can name: the group merges in runs of at
// most 65,535 and the tree stays whole.
TEST(RADLodTreeBuilder, CrowdedCellsMergeInRunsThatFitSixteenBits) {
  std::vector<RADSplat> in(70000, splatAt(0.25f, 0.25f, 0.25f, 0.001f));
  const auto out = RADLodTreeBuilder::build(in);
  expectWellFormed(out);
  EXPECT_EQ(leafCount(out), 70000);
}

// Tiny splats far from the origin: their first cells lie beyond the 64-bit range and saturate
// instead of overflowing; a splat whose footprint overflows a float is left out.
TEST(RADLodTreeBuilder, ExtremeCentresSaturateAndOverflowingSizesAreLeftOut) {
  std::vector<RADSplat> in{splatAt(1e12f, -1e12f, 0, 1e-10f), splatAt(-1e12f, 1e12f, 3e11f, 1e-10f),
                           splatAt(0, 0, 0, 3e38f, 5.0f), splatAt(1e-3f, 0, 0, 1e-10f)};
  const auto out = RADLodTreeBuilder::build(in);
  expectWellFormed(out);
  EXPECT_EQ(leafCount(out), 3);
  for (const RADSplat& s : out) EXPECT_TRUE(allValuesFinite(s));
}

TEST(RADLodTreeBuilder, ParentOpacityIsClampedThenSqueezedAboveOne) {
  // Two overlapping dense splats: the merged opacity W / A(parent) is far above 1.
  std::vector<RADSplat> in{splatAt(0.001f, 0, 0, 0.01f, 1.0f), splatAt(0.001f, 0, 0, 0.01f, 1.0f)};
  const auto out = RADLodTreeBuilder::build(in);
  ASSERT_EQ(out.size(), 3u);
  const RADSplat merged = RADLodTreeBuilder::mergeSplats(std::vector<std::int64_t>{0, 1}, in);
  ASSERT_GT(merged.opacity, 1.0f);
  const float expected = std::min(
      std::max(1.0f + (std::sqrt(1.0f + 2.7182817f * std::log(merged.opacity)) - 1.0f) * 0.25f, 1.0f), 2.0f);
  EXPECT_FLOAT_EQ(out[0].opacity, expected);

  // The clamp at 1000: a parent whose children are many times denser than its own area.
  std::vector<RADSplat> dense(4, splatAt(0, 0, 0, 0.01f, 1.0f));
  for (auto& d : dense) d.opacity = 1000.0f;
  const RADSplat clamped =
      RADLodTreeBuilder::mergeSplats(std::vector<std::int64_t>{0, 1, 2, 3}, dense);
  EXPECT_FLOAT_EQ(clamped.opacity, 1000.0f);
}

TEST(RADLodTreeBuilder, MergeWeightsSHOnlyOverChildrenThatCarryIt) {
  std::vector<RADSplat> in{splatAt(0, 0, 0), splatAt(0, 0, 0)};
  in[0].hasSH1 = true;
  in[0].sh1.fill(1.0f);
  const RADSplat parent = RADLodTreeBuilder::mergeSplats(std::vector<std::int64_t>{0, 1}, in);
  EXPECT_TRUE(parent.hasSH1);
  EXPECT_FALSE(parent.hasSH2);
  EXPECT_FLOAT_EQ(parent.sh1[4], 0.5f);  // half the weight, not renormalised
}

TEST(RADLodTreeBuilder, EigenDecompositionIsOrderedAndRightHanded) {
  const auto diagonal = RADLodTreeBuilder::symmetricEigen3({1, 3, 2, 0, 0, 0});
  EXPECT_EQ(diagonal.values, (std::array<float, 3>{3, 2, 1}));
  const std::array<float, 6> m{4, 3, 2, 0.5f, -0.7f, 0.2f};
  const auto e = RADLodTreeBuilder::symmetricEigen3(m);
  EXPECT_GE(e.values[0], e.values[1]);
  EXPECT_GE(e.values[1], e.values[2]);
  const auto& V = e.vectors;
  const float det = V[0][0] * (V[1][1] * V[2][2] - V[1][2] * V[2][1]) -
                    V[0][1] * (V[1][0] * V[2][2] - V[1][2] * V[2][0]) +
                    V[0][2] * (V[1][0] * V[2][1] - V[1][1] * V[2][0]);
  EXPECT_NEAR(det, 1.0f, 1e-5f);
  // V diag(values) V^T gives the matrix back.
  auto at = [&](int r, int c) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) sum += V[r][k] * e.values[k] * V[c][k];
    return sum;
  };
  const std::array<float, 6> back{at(0, 0), at(1, 1), at(2, 2), at(0, 1), at(0, 2), at(1, 2)};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back[k], m[k], 1e-4f) << k;

  const auto cov = RADLodTreeBuilder::covariance({1, 2, 3}, {0, 0, 0, 1});
  EXPECT_EQ(cov, (std::array<float, 6>{1, 4, 9, 0, 0, 0}));
}

TEST(RADLodTreeBuilder, SpreadBitsInterleavesEveryThirdBit) {
  EXPECT_EQ(RADLodTreeBuilder::spreadBits(1), (std::array<std::uint64_t, 3>{1, 0, 0}));
  EXPECT_EQ(RADLodTreeBuilder::spreadBits(0b101), (std::array<std::uint64_t, 3>{0b1000001, 0, 0}));
  // Bit 63 of -1 lands on key bit 189: the top word's bit 61.
  const auto all = RADLodTreeBuilder::spreadBits(-1);
  EXPECT_EQ(all[2] >> 61, 1u);
  EXPECT_EQ(all[0] & 0b111, 1u);
}

}  // namespace
}  // namespace nimbrel
