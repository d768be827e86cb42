#include "app/cpu-lod/rad_lod_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "app/cpu-lod/rad_lod_tree.h"

namespace nimbrel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Scene {
  std::vector<float> center, opacity, rgb, scale, quat;
  std::array<std::vector<float>, 3> sh;

  void add(std::array<float, 3> c, float o, float s, std::array<float, 3> color = {0.5f, 0.5f, 0.5f}) {
    center.insert(center.end(), c.begin(), c.end());
    opacity.push_back(o);
    rgb.insert(rgb.end(), color.begin(), color.end());
    scale.insert(scale.end(), {s, s * 0.5f, s * 0.25f});
    quat.insert(quat.end(), {0, 0, 0, 1});
  }
  std::size_t size() const { return opacity.size(); }
  RadLodInput input(std::uint32_t degree = 0) const {
    return {center.data(), opacity.data(), rgb.data(), scale.data(), quat.data(),
            sh[0].empty() ? nullptr : sh[0].data(), sh[1].empty() ? nullptr : sh[1].data(),
            sh[2].empty() ? nullptr : sh[2].data(), degree, size()};
  }
};

Scene randomScene(std::size_t n, std::uint32_t seed, float extent = 10.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-extent, extent), unit(0.0f, 1.0f);
  Scene s;
  for (std::size_t i = 0; i < n; ++i) {
    s.add({pos(rng), pos(rng), pos(rng)}, 0.05f + 0.95f * unit(rng), 0.01f + 0.2f * unit(rng),
          {unit(rng), unit(rng), unit(rng)});
  }
  return s;
}

// Holds an output and frees it once, however the test ends.
struct Built {
  RadLodOutput out{};
  RadLodError error{};
  int32_t status = -1;
  ~Built() { rad_lod_output_free(&out); }
};

void build(const RadLodInput& input, Built& b, float base = 1.5f) {
  std::memset(&b.out, 0x5A, sizeof b.out);  // garbage the build must clear
  b.out.owner = nullptr;
  b.status = rad_lod_build(&input, &b.out, base, &b.error);
}

bool allZero(const RadLodOutput& o) {
  RadLodOutput zero{};
  return std::memcmp(&o, &zero, sizeof o) == 0;
}

// Root at 0; every other node has exactly one parent, which comes before it; children in one
// contiguous run; leaves are exactly `leaves` nodes.
void expectTreeShape(const RadLodOutput& o, std::size_t leaves) {
  ASSERT_GT(o.count, 0u);
  std::vector<int> parents(o.count, 0);
  std::size_t leafCount = 0;
  for (std::uint64_t i = 0; i < o.count; ++i) {
    const std::uint32_t c = o.child_count_u16[i];
    if (c == 0) {
      ++leafCount;
      EXPECT_EQ(o.child_start_u32[i], 0u);
      continue;
    }
    const std::uint64_t start = o.child_start_u32[i];
    ASSERT_GT(start, i) << "children must come after node " << i;
    ASSERT_LE(start + c, o.count);
    for (std::uint64_t k = start; k < start + c; ++k) ++parents[k];
  }
  EXPECT_EQ(parents[0], 0);
  for (std::uint64_t i = 1; i < o.count; ++i) ASSERT_EQ(parents[i], 1) << "node " << i;
  EXPECT_EQ(leafCount, leaves);
}

TEST(RadLodBuild, StatusTable) {
  Scene s = randomScene(4, 1);
  struct Case {
    const char* name;
    RadLodInput input;
    float base;
    int32_t status;
    const char* message;
  };
  RadLodInput noCenter = s.input();
  noCenter.center_xyz = nullptr;
  RadLodInput noQuat = s.input();
  noQuat.quat_xyzw = nullptr;
  RadLodInput sh1Missing = s.input(1);
  RadLodInput huge = s.input();
  huge.count = std::uint64_t{1} << 32;
  Scene withSh1 = s;
  withSh1.sh[0].assign(9 * s.size(), 0.1f);
  RadLodInput sh2Missing = withSh1.input(2);
  Scene withSh2 = withSh1;
  withSh2.sh[1].assign(15 * s.size(), 0.1f);
  RadLodInput sh3Missing = withSh2.input(3);
  const Case cases[] = {
      {"core null", noCenter, 1.5f, 2, "Input pointer is null."},
      {"quat null", noQuat, 1.5f, 2, "Input pointer is null."},
      {"sh1 null", sh1Missing, 1.5f, 2, "Input sh1 pointer is null."},
      {"sh2 null", sh2Missing, 1.5f, 2, "Input sh2 pointer is null."},
      {"sh3 null", sh3Missing, 1.5f, 2, "Input sh3 pointer is null."},
      {"count 2^32", huge, 1.5f, 2, "Input count exceeds supported range."},
      {"base 1", s.input(), 1.0f, 2, "Invalid lod_base."},
      {"base negative", s.input(), -2.0f, 2, "Invalid lod_base."},
      {"base inf", s.input(), kInf, 2, "Invalid lod_base."},
      {"base nan", s.input(), kNaN, 2, "Invalid lod_base."},
      // So close to 1 that the 16-bit level number runs out before the cells cover everything.
      {"base near 1", s.input(), 1.0001f, 2, "Invalid lod_base."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    build(c.input, b, c.base);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.error.code, c.status);
    EXPECT_STREQ(b.error.message, c.message);
    EXPECT_TRUE(allZero(b.out));
  }
}

TEST(RadLodBuild, NullArgumentsLeaveTheOutputAlone) {
  Scene s = randomScene(2, 2);
  RadLodInput in = s.input();
  RadLodOutput out{};
  out.count = 77;
  RadLodError error{};
  EXPECT_EQ(rad_lod_build(nullptr, &out, 1.5f, &error), 1);
  EXPECT_EQ(out.count, 77u);
  EXPECT_STREQ(error.message, "Input/output pointer is null.");
  EXPECT_EQ(rad_lod_build(&in, nullptr, 1.5f, nullptr), 1);
}

TEST(RadLodBuild, EmptyResults) {
  {
    // Count 0: the pointers are not examined, the degree is still reported.
    RadLodInput in{};
    in.sh_degree = 7;
    Built b;
    build(in, b);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out.count, 0u);
    EXPECT_EQ(b.out.sh_degree, 3u);
    EXPECT_EQ(b.out.center_xyz, nullptr);
    EXPECT_EQ(b.out.child_count_u16, nullptr);
  }
  {
    // Nothing passes the keep filter.
    Scene s;
    s.add({0, 0, 0}, 0.0f, 1.0f);
    s.add({1, 0, 0}, -1.0f, 1.0f);
    s.add({2, 0, 0}, kNaN, 1.0f);
    s.add({3, 0, 0}, 0.5f, 0.0f);
    s.add({4, 0, 0}, 0.5f, kInf);
    Built b;
    build(s.input(), b);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out.count, 0u);
    EXPECT_EQ(b.out.opacity, nullptr);
  }
}

TEST(RadLodBuild, OneKeptSplatIsTheWholeTreeUnchanged) {
  Scene s;
  s.add({0, 0, 0}, 0.0f, 1.0f);
  s.add({1, 2, 3}, 5.0f, 0.3f, {0.1f, 0.2f, 0.3f});
  s.quat[4 * 1 + 0] = 2.0f;  // not normalised, written as given
  Built b;
  build(s.input(), b);
  ASSERT_EQ(b.status, 0);
  ASSERT_EQ(b.out.count, 1u);
  EXPECT_EQ(b.out.opacity[0], 5.0f);
  EXPECT_EQ(b.out.center_xyz[1], 2.0f);
  EXPECT_EQ(b.out.quat_xyzw[0], 2.0f);
  EXPECT_EQ(b.out.child_count_u16[0], 0);
  EXPECT_EQ(b.out.child_start_u32[0], 0u);
}

TEST(RadLodBuild, TwoSplatsMakeARootAndTwoLeaves) {
  for (const float gap : {0.001f, 1000.0f}) {  // sharing a cell at once, and far apart
    SCOPED_TRACE(gap);
    Scene s;
    s.add({0, 0, 0}, 0.8f, 0.01f, {1, 0, 0});
    s.add({gap, 0, 0}, 0.4f, 0.02f, {0, 0, 1});
    Built b;
    build(s.input(), b);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(b.out.count, 3u);
    EXPECT_EQ(b.out.child_count_u16[0], 2);
    EXPECT_EQ(b.out.child_start_u32[0], 1u);
    expectTreeShape(b.out, 2);
    // The smaller footprint enters first and stays first among the leaves.
    EXPECT_EQ(b.out.scale_xyz[3], 0.01f);
    EXPECT_EQ(b.out.scale_xyz[6], 0.02f);
    // The root lies between its children and mixes their colours.
    EXPECT_GT(b.out.center_xyz[0], 0.0f);
    EXPECT_LT(b.out.center_xyz[0], gap);
    EXPECT_GT(b.out.rgb_xyz[0], 0.0f);
    EXPECT_GT(b.out.rgb_xyz[2], 0.0f);
    EXPECT_LE(b.out.opacity[0], 2.0f);
  }
}

TEST(RadLodBuild, RandomSceneKeepsEveryInputAsALeaf) {
  Scene s = randomScene(3000, 3);
  Built b;
  build(s.input(), b);
  ASSERT_EQ(b.status, 0);
  expectTreeShape(b.out, 3000);
  // The leaves are the inputs themselves, unchanged.
  std::vector<std::array<float, 4>> in, leaves;
  for (std::size_t i = 0; i < s.size(); ++i) {
    in.push_back({s.center[3 * i], s.center[3 * i + 1], s.center[3 * i + 2], s.opacity[i]});
  }
  for (std::uint64_t i = 0; i < b.out.count; ++i) {
    if (b.out.child_count_u16[i] == 0) {
      leaves.push_back({b.out.center_xyz[3 * i], b.out.center_xyz[3 * i + 1],
                        b.out.center_xyz[3 * i + 2], b.out.opacity[i]});
    } else {
      EXPECT_LE(b.out.opacity[i], 2.0f);
      EXPECT_GE(b.out.opacity[i], 1e-6f);
      for (int a = 0; a < 3; ++a) EXPECT_GT(b.out.scale_xyz[3 * i + a], 0.0f);
    }
  }
  std::sort(in.begin(), in.end());
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(in, leaves);

  // The same input gives the same tree.
  Built again;
  build(s.input(), again);
  ASSERT_EQ(again.out.count, b.out.count);
  EXPECT_EQ(0, std::memcmp(again.out.center_xyz, b.out.center_xyz, 12 * b.out.count));
  EXPECT_EQ(0, std::memcmp(again.out.child_start_u32, b.out.child_start_u32, 4 * b.out.count));
}

TEST(RadLodBuild, SHBandsFollowTheDegree) {
  Scene s = randomScene(50, 4);
  for (int band = 0; band < 3; ++band) s.sh[band].assign(std::array{9, 15, 21}[band] * 50, 0.25f);
  {
    Built b;
    build(s.input(5), b);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.out.sh_degree, 3u);
    ASSERT_NE(b.out.sh3, nullptr);
    // Weighted means of equal values stay that value (to rounding).
    EXPECT_NEAR(b.out.sh3[0], 0.25f, 1e-5f);
  }
  {
    Scene t = s;
    t.sh[2].clear();
    Built b;
    build(t.input(2), b);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(b.out.sh_degree, 2u);
    EXPECT_NE(b.out.sh2, nullptr);
    EXPECT_EQ(b.out.sh3, nullptr);
  }
}

TEST(RadLodBuild, FreeTwiceIsHarmless) {
  Scene s = randomScene(10, 5);
  RadLodOutput out{};
  const RadLodInput in = s.input();
  ASSERT_EQ(rad_lod_build(&in, &out, 1.5f, nullptr), 0);
  rad_lod_output_free(&out);
  EXPECT_TRUE(allZero(out));
  rad_lod_output_free(&out);
  rad_lod_output_free(nullptr);
  EXPECT_TRUE(allZero(out));
}

TEST(RadLodBuild, NonFiniteCentresAreLeftOut) {
  Scene s = randomScene(20, 6);
  s.center[3 * 4] = kNaN;
  s.center[3 * 9 + 2] = kInf;
  s.center[3 * 11 + 1] = -kInf;
  Built b;
  build(s.input(), b);
  ASSERT_EQ(b.status, 0);
  expectTreeShape(b.out, 17);
  for (std::uint64_t i = 0; i < 3 * b.out.count; ++i) EXPECT_TRUE(std::isfinite(b.out.center_xyz[i]));
}

TEST(RadLodBuild, SaturatedCells) {
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  const std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  const struct {
    float in;
    std::int64_t out;
  } cases[] = {{0.5f, 0},    {-0.5f, -1}, {1e30f, top}, {-1e30f, bottom}, {kInf, top},
               {-kInf, bottom}, {kNaN, 0}, {9.3e18f, top}, {-9.2233720e18f, bottom},
               {4611686018427387904.0f, 4611686018427387904}};
  for (const auto& c : cases) EXPECT_EQ(saturatedFloorToInt64(c.in), c.out) << c.in;
}

TEST(RadLodBuild, TinySplatsFarFromTheOrigin) {
  // Cells of 1e-20 at 1e30 lie beyond 64 bits; on both sides so the spread would overflow too.
  Scene s;
  for (int i = 0; i < 6; ++i) {
    const float side = i % 2 ? 1e30f : -1e30f;
    s.add({side * (1.0f + i * 1e-3f), 3e29f, -2e29f}, 0.5f, 1e-20f);
  }
  Built b;
  build(s.input(), b);
  ASSERT_EQ(b.status, 0);
  expectTreeShape(b.out, 6);
}

TEST(RadLodBuild, CrowdedCellIsSplitIntoRunsAParentCanName) {
  // 70,000 identical splats share every cell: one group beyond the 16-bit child count.
  Scene s;
  for (int i = 0; i < 70000; ++i) s.add({0.25f, 0.25f, 0.25f}, 0.5f, 0.01f);
  Built b;
  build(s.input(), b);
  ASSERT_EQ(b.status, 0);
  expectTreeShape(b.out, 70000);
  EXPECT_EQ(b.out.child_count_u16[0], 2);
  EXPECT_EQ(b.out.child_count_u16[1], 65535);
  EXPECT_EQ(b.out.child_count_u16[2], 70000 - 65535);
}

TEST(RadLodBuild, OpacityRemapAndArea) {
  EXPECT_EQ(radLodRemapOpacity(0.7f), 0.7f);
  EXPECT_EQ(radLodRemapOpacity(1.0f), 1.0f);
  EXPECT_NEAR(radLodRemapOpacity(1000.0f), 1.862f, 1e-3f);
  EXPECT_LE(radLodRemapOpacity(3e38f), 2.0f);
  // A sphere of radius 1: 4 pi.
  EXPECT_NEAR(radLodEllipsoidArea(1, 1, 1), 12.566371f, 1e-5f);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// FNV-1a over every output array, so a change in any bit of the tree shows.
std::uint64_t outputDigest(const RadLodOutput& o) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](const void* p, std::size_t bytes) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  const std::size_t n = o.count;
  mix(o.center_xyz, 12 * n);
  mix(o.opacity, 4 * n);
  mix(o.rgb_xyz, 12 * n);
  mix(o.scale_xyz, 12 * n);
  mix(o.quat_xyzw, 16 * n);
  if (o.sh1) mix(o.sh1, 36 * n);
  if (o.sh2) mix(o.sh2, 60 * n);
  if (o.sh3) mix(o.sh3, 84 * n);
  mix(o.child_count_u16, 2 * n);
  mix(o.child_start_u32, 4 * n);
  return h;
}

// Values from an integer hash rather than a library distribution, so the scene is the same
// with any standard library: centres on both sides of the origin (negative cells), clusters
// and a few far splats, opacities above 1, repeated footprints (ties in the size order),
// unnormalised and zero quaternions, SH up to band 3.
Scene goldenScene(std::size_t n) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);  // [0, 1)
  };
  Scene s;
  for (int b = 0; b < 3; ++b) s.sh[static_cast<std::size_t>(b)].reserve(n * (b == 0 ? 9 : b == 1 ? 15 : 21));
  for (std::size_t i = 0; i < n; ++i) {
    const float spread = i % 97 == 0 ? 400.0f : i % 5 == 0 ? 0.5f : 20.0f;
    const std::array<float, 3> c{(next() - 0.5f) * spread, (next() - 0.5f) * spread, (next() - 0.5f) * spread};
    const float o = i % 11 == 0 ? 1.0f + 30.0f * next() : 0.02f + 0.98f * next();
    const float size = i % 7 == 0 ? 0.05f : 0.001f + 0.3f * next();
    s.add(c, o, size, {next(), next(), next()});
    float* q = &s.quat[4 * i];
    if (i % 13 == 0) {
      q[0] = q[1] = q[2] = q[3] = 0.0f;
    } else {
      for (int k = 0; k < 4; ++k) q[k] = next() * 2.0f - 1.0f;
    }
    for (std::size_t b = 0; b < 3; ++b) {
      const int values = b == 0 ? 9 : b == 1 ? 15 : 21;
      for (int k = 0; k < values; ++k) s.sh[b].push_back(next() - 0.5f);
    }
  }
  return s;
}

TEST(RadLodBuild, GoldenTreesStayBitIdentical) {
  // Digests of the whole output, taken from the builder as first written; a faster builder must
  // give every node, value and child run bit for bit the same.
  const Scene scene = goldenScene(6000);
  struct Case { std::uint32_t degree; std::uint64_t digest; };
  for (const Case& c : {Case{0, 0x96ec85e748e1a567ull}, Case{1, 0x1bdd4edc004d4a7aull}, Case{3, 0xac4a9055e6e8d0c6ull}}) {
    Built b;
    build(scene.input(c.degree), b);
    ASSERT_EQ(b.status, RAD_LOD_OK);
    expectTreeShape(b.out, scene.size());
    EXPECT_EQ(outputDigest(b.out), c.digest) << "degree " << c.degree << std::hex << " digest 0x" << outputDigest(b.out);
  }
}

TEST(RadLodBuild, GoldenTreesOfLargeScenesStayBitIdentical) {
  // Large enough that the sorts, the group walk and the merges of the big levels are cut into
  // many blocks worked on at once: the tree must not depend on how the work was shared out.
  // Digests from the builder as first written, which did all of it on one thread.
  const Scene scene = goldenScene(120000);
  struct Case { std::uint32_t degree; std::uint64_t digest; };
  for (const Case& c : {Case{0, 0xc19349e8118a63afull}, Case{3, 0xef4c6cda54a43117ull}}) {
    Built b;
    build(scene.input(c.degree), b);
    ASSERT_EQ(b.status, RAD_LOD_OK);
    EXPECT_EQ(outputDigest(b.out), c.digest) << "degree " << c.degree << std::hex << " digest 0x" << outputDigest(b.out);
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// Counts the build's questions and answers "stop" at the `stopAt`-th (never when 0).
struct StopAnswers {
  int asked = 0;
  int stopAt = 0;
  static int32_t answer(void* context) {
    auto* self = static_cast<StopAnswers*>(context);
    ++self->asked;
    return self->stopAt != 0 && self->asked >= self->stopAt ? 1 : 0;
  }
};

TEST(RadLodBuild, AStopAnswerEndsTheBuildAtThatQuestion) {
  const Scene s = randomScene(3000, 5);
  const RadLodInput input = s.input();
  StopAnswers never;
  Built whole;
  whole.status = rad_lod_build_stoppable(&input, &whole.out, 1.5f, StopAnswers::answer, &never, &whole.error);
  ASSERT_EQ(whole.status, RAD_LOD_OK);
  expectTreeShape(whole.out, 3000);
  // Asked before the passes, at every level and before the output: more than the passes alone.
  ASSERT_GT(never.asked, 5);
  Built plain;
  build(input, plain);
  ASSERT_EQ(plain.out.count, whole.out.count);
  EXPECT_EQ(0, std::memcmp(plain.out.center_xyz, whole.out.center_xyz, 12 * whole.out.count));

  for (const int stopAt : {1, 2, 4, never.asked / 2, never.asked}) {
    SCOPED_TRACE(stopAt);
    StopAnswers answers{0, stopAt};
    Built b;
    std::memset(&b.out, 0x5A, sizeof b.out);
    b.out.owner = nullptr;
    b.status = rad_lod_build_stoppable(&input, &b.out, 1.5f, StopAnswers::answer, &answers, &b.error);
    EXPECT_EQ(b.status, RAD_LOD_STOPPED);
    EXPECT_EQ(answers.asked, stopAt);  // nothing more was built after the answer
    EXPECT_EQ(b.error.code, RAD_LOD_STOPPED);
    RadLodOutput zero{};
    EXPECT_EQ(0, std::memcmp(&b.out, &zero, sizeof zero));
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// Once the build says it has its own copy, the caller's arrays are the caller's again: filled
// with NaN there (as a release would leave them), the tree is still the golden one, bit for bit.
TEST(RadLodBuild, TheInputIsLetGoOnceCopiedAndTheTreeStaysTheSame) {
  struct Released {
    Scene scene = goldenScene(6000);
    int told = 0;
  } released;
  const RadLodInputDone poison = [](void* context) {
    auto* r = static_cast<Released*>(context);
    ++r->told;
    for (std::vector<float>* values : {&r->scene.center, &r->scene.opacity, &r->scene.rgb, &r->scene.scale,
                                       &r->scene.quat, &r->scene.sh[0], &r->scene.sh[1], &r->scene.sh[2]}) {
      std::fill(values->begin(), values->end(), kNaN);
    }
  };
  const RadLodInput input = released.scene.input(3);
  Built b;
  b.status = rad_lod_build_releasing(&input, &b.out, 1.5f, nullptr, poison, &released, &b.error);
  ASSERT_EQ(b.status, RAD_LOD_OK);
  EXPECT_EQ(released.told, 1);
  EXPECT_EQ(outputDigest(b.out), 0xac4a9055e6e8d0c6ull);
}

}  // namespace
}  // namespace nimbrel
