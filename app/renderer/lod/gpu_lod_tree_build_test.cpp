// The GPU LOD tree build on the CPU's OpenCL device: level plans, leaves in Morton order against a
// CPU key, parents against a CPU merge, SH in packed order, a tree the LOD cut accepts, and a
// failure at any step leaving the scene as decoded.
#include "app/renderer/lod/gpu_lod_tree_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "app/cpu-lod/tiny_lod_tree.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/renderer_test_loop.h"
#include "app/splat/half.h"
#include "platform/compute/error.h"

namespace nimbrel {
namespace {

// ---- Level plans ---------------------------------------------------------------------------

TEST(LodLevelPlan, LevelsOffsetsAndTableFollowTheLeafCount) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint32_t> sizes;
    std::uint32_t blocks;
    std::uint32_t reduceWidth;
  };
  // The counts lie on both sides of the steps in the plan: 8 and 9 around one full run of
  // children, 256 and 257 around one block. 1025 leaves need 5 blocks, which shows the width
  // rounding up to 8.
  const Case cases[] = {
      {2, {2, 1}, 1, 1},
      {8, {8, 1}, 1, 1},
      {9, {9, 2, 1}, 1, 1},
      {100, {100, 13, 2, 1}, 1, 1},
      {256, {256, 32, 4, 1}, 1, 1},
      {257, {257, 33, 5, 1}, 2, 2},
      {1025, {1025, 129, 17, 3, 1}, 5, 8},
      {300'000, {300'000, 37'500, 4'688, 586, 74, 10, 2, 1}, 1'172, 1'024},  // width capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto plan = planLodLevels(c.n);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sizes, c.sizes);
    // The expected offsets are summed again from the sizes in the table above, so they do not lean
    // on the plan's own sums.
    std::uint32_t total = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      EXPECT_EQ(plan->offsets[k], total);  // leaves first, levels one after another
      total += c.sizes[k];
    }
    EXPECT_EQ(plan->totalNodes, total);
    EXPECT_EQ(plan->blocks, c.blocks);
    EXPECT_EQ(plan->paddedThreads, 256u * c.blocks);
    EXPECT_EQ(plan->reduceWidth, c.reduceWidth);
    // Root level first; the leaves take the last n positions.
    ASSERT_EQ(plan->table.size(), c.sizes.size());
    std::uint32_t bfs = 0;
    for (std::size_t i = 0; i < plan->table.size(); ++i) {
      // The table runs opposite to sizes and offsets: entry 0 describes the last level, the root.
      const std::size_t level = c.sizes.size() - 1 - i;
      EXPECT_EQ(plan->table[i], (LodLevelInfo{plan->offsets[level], c.sizes[level], bfs}));
      bfs += c.sizes[level];
    }
    EXPECT_EQ(plan->table.back().bfsOffset, total - c.n);
  }
  EXPECT_EQ(planLodLevels(9)->totalNodes, 12u);
  EXPECT_FALSE(planLodLevels(0));
  EXPECT_FALSE(planLodLevels(1));
  // More nodes than 32-bit positions reach.
  EXPECT_FALSE(planLodLevels(std::uint64_t{4'000'000'000}));
  // The upper levels add about a seventh of the leaf count. 3,000,000,000 leaves need about 3.43
  // billion nodes and fit, while 4,000,000,000 pass the limit of 4,294,967,295 as soon as their
  // 500,000,000 parents are added.
  EXPECT_TRUE(planLodLevels(std::uint64_t{3'000'000'000}));
}

// ---- Fixtures -----------------------------------------------------------------------------

Splat splatAt(float x, float y, float z, float variance, float opacity, float red) {
  Splat s;
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.color = {floatToHalf(red), floatToHalf(0.5f), floatToHalf(1.0f - red), floatToHalf(opacity)};
  // The diagonal is v, 2v and v/2 with one xy term of v/4. That is uneven enough to show swapped
  // components, and still a valid covariance for positive v, since v times 2v exceeds the square
  // of v/4.
  s.covA = {floatToHalf(variance), floatToHalf(variance * 0.25f), 0};
  s.covB = {floatToHalf(variance * 2.0f), 0, floatToHalf(variance * 0.5f)};
  return s;
}

// n splats in a box, the first few sharing one position (equal keys), one a rejected splat's
// all-zero placeholder.
std::vector<Splat> scatteredSplats(std::size_t n, unsigned seed = 3) {
  // A fixed seed gives the same splats on each call, so a test can build its reference from the
  // same input as the scene.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
  std::uniform_real_distribution<float> unit(0.05f, 0.95f);
  std::vector<Splat> splats;
  for (std::size_t i = 0; i < n; ++i) {
    splats.push_back(splatAt(coordinate(random), coordinate(random) * 0.5f, coordinate(random), 0.01f * unit(random),
                             unit(random), unit(random)));
  }
  // Smaller sets stay plain, because indices up to 5 are changed here.
  if (n >= 8) {
    // Only the position is copied. Splats 0, 1 and 2 get equal keys but keep different colours and
    // covariances, so a swap among them still shows in a bitwise comparison.
    for (std::size_t i = 1; i < 3; ++i) std::memcpy(splats[i].position, splats[0].position, sizeof splats[0].position);
    splats[5] = Splat{};
  }
  return splats;
}

// Compares bytes, not values, because a leaf must be an exact copy: rounding, or a zero with
// another sign, counts as a difference.
bool sameBits(const Splat& a, const Splat& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Moves bit b of a 10-bit cell to bit 3b and leaves two gaps for the other axes. The value 5,
// binary 101, becomes 65, binary 1000001.
std::uint32_t spreadBits(std::uint32_t v) {
  std::uint32_t out = 0;
  for (int b = 0; b < 10; ++b) out |= ((v >> b) & 1u) << (3 * b);
  return out;
}

// The splat indices in Morton order of their cells (ties by index), as the device should sort them.
std::vector<std::uint32_t> mortonOrder(const std::vector<Splat>& splats) {
  float lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<float>::infinity();
    hi[a] = -lo[a];
    for (const Splat& s : splats) {
      // One infinite or NaN coordinate would otherwise stretch the box and push the remaining
      // splats into the same cells.
      if (!std::isfinite(s.position[a])) continue;
      lo[a] = std::min(lo[a], s.position[a]);
      hi[a] = std::max(hi[a], s.position[a]);
    }
    // True only when the axis had no finite value, so the bounds are still the infinities they
    // started with.
    if (!(lo[a] <= hi[a])) lo[a] = hi[a] = 0;
  }
  // One scale serves the three axes, so cells are cubes and a shorter axis uses fewer of them.
  // With a largest extent of 8 there are 128 cells per unit.
  const float largest = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  // When the finite positions coincide the extent is 0; a scale of 0 then gives them the key 0 and
  // avoids the division.
  const float scale = largest > 0 ? 1024.0f / largest : 0.0f;
  std::vector<std::uint32_t> keys;
  for (const Splat& s : splats) {
    std::uint32_t key = 0;
    for (int a = 0; a < 3; ++a) {
      const float p = s.position[a];
      // The splat at the far end of the largest axis lands on 1024, one past the 10 bits, and is
      // clamped to 1023. Coordinates that are not finite go to cell 0, since casting them would be
      // undefined.
      const std::uint32_t cell = std::isfinite(p) ? static_cast<std::uint32_t>(std::clamp((p - lo[a]) * scale, 0.0f, 1023.0f)) : 0;
      // x takes the lowest bit of each group of three, then y, then z, which makes a 30-bit key.
      key |= spreadBits(cell) << a;
    }
    keys.push_back(key);
  }
  std::vector<std::uint32_t> order(splats.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Must be stable: a radix sort from the lowest digit up keeps equal keys in input order, and the
  // leaf comparison relies on the same order here.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
  return order;
}

// The merge of leaves into one parent on the CPU, from the same rules as the tiny LOD build.
Splat referenceParent(const std::vector<Splat>& children) {
  struct Leaf {
    // The covariance is stored as xx, xy, xz, yy, yz, zz, and w is the leaf's weight in the merge.
    float c[3], col[3], cov[6], w;
  };
  std::vector<Leaf> leaves;
  for (const Splat& s : children) {
    Leaf l{};
    for (int k = 0; k < 3; ++k) l.c[k] = s.position[k];
    l.col[0] = halfToFloat(s.color.r);
    l.col[1] = halfToFloat(s.color.g);
    l.col[2] = halfToFloat(s.color.b);
    // The floor keeps a fully transparent splat, such as the all-zero placeholder, at a small
    // positive weight.
    const float opacity = std::max(halfToFloat(s.color.a), 0.0001f);
    // Variances cannot be negative, so the three diagonal terms are clamped; the mixed terms may
    // have either sign and are kept.
    l.cov[0] = std::max(halfToFloat(s.covA.x), 0.0f);
    l.cov[1] = halfToFloat(s.covA.y);
    l.cov[2] = halfToFloat(s.covA.z);
    l.cov[3] = std::max(halfToFloat(s.covB.x), 0.0f);
    l.cov[4] = halfToFloat(s.covB.y);
    l.cov[5] = std::max(halfToFloat(s.covB.z), 0.0f);
    const auto e = tinyLodEigenvalues({l.cov[0], l.cov[1], l.cov[2], l.cov[3], l.cov[4], l.cov[5]});
    // The weight is opacity times area, with the square roots of the eigenvalues as the radii. The
    // floor of 1e-8 keeps flat or empty splats from giving a zero radius or the root of a negative
    // number.
    l.w = opacity * tinyLodArea(std::sqrt(std::max(e[0], 1e-8f)), std::sqrt(std::max(e[1], 1e-8f)),
                                std::sqrt(std::max(e[2], 1e-8f)));
    leaves.push_back(l);
  }
  float total = 0;
  for (const Leaf& l : leaves) total += l.w;
  // Guards the divisions below against a total of zero.
  total = std::max(total, 1e-12f);
  float c[3] = {0, 0, 0}, col[3] = {0, 0, 0}, cov[6] = {0, 0, 0, 0, 0, 0};
  for (const Leaf& l : leaves) {
    for (int k = 0; k < 3; ++k) {
      c[k] += l.w / total * l.c[k];
      col[k] += l.w / total * l.col[k];
    }
  }
  // A second loop, because the distances need the finished centre. Each leaf adds its own
  // covariance plus the spread of its centre: two leaves of equal weight at x = -1 and x = 1 have
  // their centre at 0 and add 1 to xx.
  for (const Leaf& l : leaves) {
    const float u = l.w / total;
    const float d[3] = {l.c[0] - c[0], l.c[1] - c[1], l.c[2] - c[2]};
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int k = 0; k < 6; ++k) cov[k] += u * (l.cov[k] + d[pairs[k][0]] * d[pairs[k][1]]);
  }
  // The parent's radii come from the diagonal alone, unlike the leaves' radii, which come from
  // eigenvalues.
  const float area = std::max(tinyLodArea(std::max(std::sqrt(std::max(cov[0], 1e-8f)), 1e-5f),
                                          std::max(std::sqrt(std::max(cov[3], 1e-8f)), 1e-5f),
                                          std::max(std::sqrt(std::max(cov[5], 1e-8f)), 1e-5f)),
                              1e-8f);
  // The summed weight is divided by the parent's area, which can exceed 1 when leaves overlap;
  // hence the high upper limit before tinyLodOutputOpacity is applied.
  const float opacity = std::clamp(total / area, 0.0001f, 1000.0f);
  Splat out;
  std::memcpy(out.position, c, sizeof c);
  out.color = {floatToHalf(col[0]), floatToHalf(col[1]), floatToHalf(col[2]), floatToHalf(tinyLodOutputOpacity(opacity))};
  out.covA = {floatToHalf(cov[0]), floatToHalf(cov[1]), floatToHalf(cov[2])};
  out.covB = {floatToHalf(cov[3]), floatToHalf(cov[4]), floatToHalf(cov[5])};
  return out;
}

void expectNear(const Splat& got, const Splat& want, const std::string& where) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.position[k], want.position[k], 1e-4f) << where;
  const std::uint16_t g[10] = {got.color.r, got.color.g, got.color.b, got.color.a, got.covA.x,
                               got.covA.y,  got.covA.z,  got.covB.x,  got.covB.y,  got.covB.z};
  const std::uint16_t w[10] = {want.color.r, want.color.g, want.color.b, want.color.a, want.covA.x,
                               want.covA.y,  want.covA.z,  want.covB.x,  want.covB.y,  want.covB.z};
  for (int k = 0; k < 10; ++k) {
    // The tolerance is relative because halves lose precision as they grow: an expected 0.5 allows
    // about 0.001, two steps of a half there. The small absolute part covers values at or near
    // zero.
    EXPECT_NEAR(halfToFloat(g[k]), halfToFloat(w[k]), 2e-3f * std::abs(halfToFloat(w[k])) + 1e-6f)
        << where << " half " << k;
  }
}

class GpuLodBuildTest : public testing::GpuTest {
 protected:
  LoadedScene sceneOf(const std::vector<Splat>& splats) {
    LoadedScene scene;
    scene.splatCount = static_cast<std::int64_t>(splats.size());
    // The splats get no CPU copy, so the build has to work from the device buffer alone.
    scene.splatBuf = std::make_shared<DeviceBuffer>(upload(splats), std::nullopt);
    return scene;
  }
  // SH halves numbered by splat and coefficient, CPU-visible like the loads' SH.
  static std::vector<std::uint16_t> numberedSH(std::size_t n, std::uint32_t c) {
    std::vector<std::uint16_t> sh(n * c);
    // Values run from 1 to 30000, so none is 0 and an entry the re-order left unfilled stands out.
    // Up to 30000 halves they are also distinct, which ties each one to a single splat and
    // coefficient.
    for (std::size_t i = 0; i < sh.size(); ++i) sh[i] = static_cast<std::uint16_t>(i % 30000 + 1);
    return sh;
  }
  std::shared_ptr<GpuBuffer> shBuffer(const std::vector<std::uint16_t>& sh, bool cpuVisible) {
    const auto bytes = std::as_bytes(std::span<const std::uint16_t>(sh));
    std::optional<std::vector<std::byte>> host;
    // Without this copy hostBytes() has nothing to give, which is the case where the build must
    // skip the re-order.
    if (cpuVisible) host.emplace(bytes.begin(), bytes.end());
    return std::make_shared<DeviceBuffer>(upload(sh), std::move(host));
  }
  bool build(LoadedScene& scene, LodBuildStepHook hook = {}, bool lodPath = true) {
    // The cancel token stays at its null default, so steps do not wait for the device between
    // passes.
    return buildLodTreeGpu({*queue, *library, pipelines, &recorder, std::move(hook)}, scene, lodPath);
  }
  std::vector<Splat> splatsOf(const LoadedScene& scene) {
    return download<Splat>(takeDevice(scene.splatBuf), static_cast<std::size_t>(scene.splatCount));
  }
  // Gives a reference into the shared buffer and takes nothing away, so the scene must still hold
  // that buffer while it is used. A buffer of another type makes the cast throw.
  static const compute::Buffer& takeDevice(const std::shared_ptr<GpuBuffer>& buffer) {
    return dynamic_cast<const DeviceBuffer&>(*buffer).device;
  }

  // Starts empty: the first build of a test fills it and later builds of that test reuse it.
  LodPipelines pipelines;
  CommandRecorder recorder;
};

// ---- The tree ------------------------------------------------------------------------------

TEST_F(GpuLodBuildTest, TreesOfThePlannedShapeWithMortonOrderedLeavesAndMergedParents) {
  // Covers the smallest tree, one full run, a run with a single leaf left over, a last run of 4,
  // and a second bounds block.
  for (const std::size_t n : {2u, 8u, 9u, 100u, 257u}) {
    SCOPED_TRACE(n);
    const std::vector<Splat> input = scatteredSplats(n);
    LoadedScene scene = sceneOf(input);
    ASSERT_TRUE(build(scene));
    const auto plan = *planLodLevels(n);
    ASSERT_TRUE(scene.hasLodTree);
    ASSERT_EQ(scene.splatCount, plan.totalNodes);
    ASSERT_NE(scene.lodCompactNodesPtr, nullptr);
    ASSERT_EQ(scene.lodNodesBuf->length(), 16u * plan.totalNodes);
    EXPECT_EQ(scene.splatBuf->length(), 32u * plan.totalNodes);
    const CompactLodNode* nodes = scene.lodCompactNodesPtr;
    EXPECT_TRUE(isLodTreeValid(nodes, scene.splatCount));
    // The device's nodes and their CPU copy agree.
    const auto deviceNodes = download<CompactLodNode>(takeDevice(scene.lodNodesBuf), plan.totalNodes);
    EXPECT_EQ(std::memcmp(deviceNodes.data(), nodes, 16u * plan.totalNodes), 0);

    // Every node of a level points at its run of up to 8 in the level below.
    for (std::size_t level = 0; level + 1 < plan.table.size(); ++level) {
      const LodLevelInfo& parents = plan.table[level];
      const LodLevelInfo& children = plan.table[level + 1];
      for (std::uint32_t j = 0; j < parents.count; ++j) {
        const CompactLodNode& node = nodes[parents.bfsOffset + j];
        EXPECT_EQ(node.childStart, children.bfsOffset + 8 * j);
        // The last run takes what is left: with 100 leaves, parent 12 starts at leaf 96 and has 4
        // children.
        EXPECT_EQ(node.childCount, std::min(8u, children.count - 8 * j));
        EXPECT_EQ(node.reserved, 0);
      }
    }
    // The leaves: every input splat bit for bit, in Morton order, equal keys in input order.
    const auto splats = splatsOf(scene);
    // Computed from the input alone, so it checks the device's keys and sort independently.
    const auto order = mortonOrder(input);
    const std::size_t firstLeaf = plan.totalNodes - n;
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_TRUE(sameBits(splats[firstLeaf + j], input[order[j]])) << "leaf " << j;
      EXPECT_EQ(nodes[firstLeaf + j].childCount, 0);
      EXPECT_EQ(nodes[firstLeaf + j].centerXHalf, floatToHalf(input[order[j]].position[0]));
    }
    // Parents of leaves are their merge.
    const LodLevelInfo& lowest = plan.table[plan.table.size() - 2];
    for (std::uint32_t j = 0; j < lowest.count; ++j) {
      const CompactLodNode& node = nodes[lowest.bfsOffset + j];
      // Splats and nodes share the packed order, so a node's child range also indexes the splat
      // array.
      const std::vector<Splat> children(splats.begin() + node.childStart,
                                        splats.begin() + node.childStart + node.childCount);
      expectNear(splats[lowest.bfsOffset + j], referenceParent(children), "parent " + std::to_string(j));
    }
  }
  // Small cases worked out by hand: N = 2 is a root over positions 1 and 2; N = 9 a root over a
  // node of 8 leaves and a node of 1.
  LoadedScene two = sceneOf(scatteredSplats(2));
  ASSERT_TRUE(build(two));
  EXPECT_EQ(two.lodCompactNodesPtr[0].childCount, 2);
  EXPECT_EQ(two.lodCompactNodesPtr[0].childStart, 1u);
  LoadedScene nine = sceneOf(scatteredSplats(9));
  ASSERT_TRUE(build(nine));
  const CompactLodNode* n9 = nine.lodCompactNodesPtr;
  // The packed order is the root at 0, its two children at 1 and 2, and the leaves from 3 to 11.
  // Node 1 takes 3 to 10, which leaves 11 for node 2.
  EXPECT_EQ(n9[0].childCount, 2);
  EXPECT_EQ(n9[0].childStart, 1u);
  EXPECT_EQ(n9[1].childCount, 8);
  EXPECT_EQ(n9[1].childStart, 3u);
  EXPECT_EQ(n9[2].childCount, 1);
  EXPECT_EQ(n9[2].childStart, 11u);
}

TEST_F(GpuLodBuildTest, PassesAreEncodedWithThePlannedGrids) {
  // 300 splats need two blocks, the smallest count of blocks for which the second bounds pass has
  // something to combine.
  LoadedScene scene = sceneOf(scatteredSplats(300));
  ASSERT_TRUE(build(scene));
  const auto plan = *planLodLevels(300);
  const auto aabb = recorder.passesLabelled("AABB");
  ASSERT_EQ(aabb.size(), 2u);
  EXPECT_EQ(aabb[0].function, "lod_reduce_aabb_pass1");
  // Two whole blocks of 256, although only 300 of the threads have a splat.
  EXPECT_EQ(aabb[0].threads, 512u);
  EXPECT_EQ(aabb[0].group, 256u);
  EXPECT_EQ(aabb[1].function, "lod_reduce_aabb_pass2");
  EXPECT_EQ(aabb[1].threads, 2u);
  EXPECT_EQ(aabb[1].values.at(3), 2u);
  for (const std::string shift : {"0", "8", "16", "24"}) {
    // Each 8-bit digit is recorded as three passes under one label.
    EXPECT_EQ(recorder.passesLabelled("Radix shift=" + shift).size(), 3u) << shift;
  }
  for (std::size_t k = 0; k + 1 < plan.sizes.size(); ++k) {
    const auto merge = recorder.passesLabelled("Merge Level " + std::to_string(k));
    ASSERT_EQ(merge.size(), 1u);
    // One thread per parent, while value 2 carries the number of children so that the last parent
    // can tell where its run ends.
    EXPECT_EQ(merge[0].threads, plan.sizes[k + 1]);
    EXPECT_EQ(merge[0].values.at(2), plan.sizes[k]);
  }
  const auto pack = recorder.passesLabelled("Pack BFS");
  ASSERT_EQ(pack.size(), 1u);
  EXPECT_EQ(pack[0].threads, plan.totalNodes);
  EXPECT_EQ(pack[0].values.at(4), plan.table.size());
}

TEST_F(GpuLodBuildTest, TheTreeServesTheLodCut) {
  const std::vector<Splat> input = scatteredSplats(5000, 11);
  LoadedScene scene = sceneOf(input);
  ASSERT_TRUE(build(scene));
  EXPECT_TRUE(keepLodTreeOnlyIfValid(scene));
  // Far away the cut stays coarse; close up it refines to many nodes within its budget.
  const auto far = traverseLodCpu(scene.lodCompactNodesPtr, scene.splatCount, 2000, {0, 0, 5000}, 0.2f, 1.0f);
  // The same tree and budget as the far view, with the eye inside the splats' box.
  const auto near = traverseLodCpu(scene.lodCompactNodesPtr, scene.splatCount, 2000, {1, 0, 1}, 0.2f, 0.01f);
  ASSERT_FALSE(far.empty());
  ASSERT_FALSE(near.empty());
  EXPECT_LT(far.size(), 10u);
  EXPECT_GT(near.size(), 500u);
  EXPECT_LE(near.size(), 2000u);
  // Every parent's size covers its children's spread: its centre lies within its children's box.
  const auto splats = splatsOf(scene);
  for (std::int64_t i = 0; i < scene.splatCount; ++i) {
    const CompactLodNode& node = scene.lodCompactNodesPtr[i];
    if (node.childCount == 0) continue;
    for (int a = 0; a < 3; ++a) {
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (std::uint32_t c = node.childStart; c < node.childStart + node.childCount; ++c) {
        // Mirrors the bounds: a coordinate that is not finite says nothing about the children's
        // box.
        if (!std::isfinite(splats[c].position[a])) continue;
        lo = std::min(lo, splats[c].position[a]);
        hi = std::max(hi, splats[c].position[a]);
      }
      if (lo > hi) continue;
      // A parent's centre is a mean of its children's with positive weights, so it cannot leave
      // their range. The slack of 0.001 allows for rounding.
      EXPECT_GE(splats[static_cast<std::size_t>(i)].position[a], lo - 1e-3f) << i;
      EXPECT_LE(splats[static_cast<std::size_t>(i)].position[a], hi + 1e-3f) << i;
    }
  }
}

// ---- SH ------------------------------------------------------------------------------------

TEST_F(GpuLodBuildTest, SHFollowTheLeavesAndEveryParentCarriesItsFirstLeafs) {
  const std::size_t n = 100;
  const std::uint32_t c = 24;  // degree 2
  const std::vector<Splat> input = scatteredSplats(n, 5);
  const std::vector<std::uint16_t> sh = numberedSH(n, c);
  LoadedScene scene = sceneOf(input);
  scene.shDegree = 2;
  scene.shCoefBuf = shBuffer(sh, true);
  ASSERT_TRUE(build(scene));
  const auto total = static_cast<std::size_t>(scene.splatCount);
  // 100 leaves make 116 nodes in levels of 100, 13, 2 and 1, so the buffer holds 116 x 24 halves,
  // or 5568 bytes.
  ASSERT_EQ(scene.shCoefBuf->length(), total * c * 2);
  const auto* packed = reinterpret_cast<const std::uint16_t*>(scene.shCoefBuf->hostBytes());
  ASSERT_NE(packed, nullptr);
  // The device copy holds the same halves.
  EXPECT_EQ(download<std::uint16_t>(takeDevice(scene.shCoefBuf), total * c),
            std::vector<std::uint16_t>(packed, packed + total * c));
  // Reference: follow first-child links down to a leaf, then that leaf's splat's SH.
  const auto order = mortonOrder(input);
  const std::size_t firstLeaf = total - n;
  for (std::size_t i = 0; i < total; ++i) {
    std::size_t leaf = i;
    while (scene.lodCompactNodesPtr[leaf].childCount > 0) leaf = scene.lodCompactNodesPtr[leaf].childStart;
    // The walk must end in the leaf level; otherwise the subtraction below would wrap around.
    ASSERT_GE(leaf, firstLeaf);
    // The position within the leaf level is the rank in Morton order, which leads back to the
    // splat's index in the input.
    const std::size_t source = order[leaf - firstLeaf];
    EXPECT_TRUE(std::equal(packed + i * c, packed + (i + 1) * c, sh.begin() + static_cast<std::ptrdiff_t>(source * c)))
        << "node " << i;
  }
}

TEST_F(GpuLodBuildTest, SHTheCpuCannotReadOrThatAreShortStayAsTheyWere) {
  const std::size_t n = 50;
  const std::vector<Splat> input = scatteredSplats(n);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> sh;
    bool cpuVisible;
  };
  // The short case has 49 x 9 = 441 halves where 50 splats need 450. Each case breaks one
  // condition for the re-order and meets the other.
  const Case cases[] = {{"device only", numberedSH(n, 9), false}, {"short", numberedSH(n - 1, 9), true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LoadedScene scene = sceneOf(input);
    scene.shDegree = 1;
    scene.shCoefBuf = shBuffer(k.sh, k.cpuVisible);
    const auto before = scene.shCoefBuf;
    ASSERT_TRUE(build(scene));
    // Compares pointers: the scene must still hold the very same buffer, not an equal copy. The
    // tree itself is built all the same.
    EXPECT_EQ(scene.shCoefBuf, before);
    EXPECT_EQ(scene.splatCount, planLodLevels(n)->totalNodes);
  }
}

TEST(LodSHReorder, LeavesTakeTheirSplatsAndParentsTheirFirstChilds) {
  // Root 0 over nodes 1 and 2; node 1 over leaves 3 and 4, node 2 over leaf 5.
  std::vector<CompactLodNode> nodes(6);
  nodes[0].childCount = 2;
  nodes[0].childStart = 1;
  nodes[1].childCount = 2;
  nodes[1].childStart = 3;
  nodes[2].childCount = 1;
  nodes[2].childStart = 5;
  const std::vector<std::uint16_t> sh = {10, 11, 20, 21, 30, 31};  // splats 0, 1, 2 with 2 halves each
  // Leaf positions 3, 4 and 5 take splats 2, 0 and 1. Going down, node 2 copies position 5, node 1
  // copies position 3, and the root copies node 1, so it ends with splat 2's halves 30 and 31.
  const std::vector<std::uint32_t> sorted = {2, 0, 1};
  EXPECT_EQ(reorderLodSH(sh, 2, sorted, nodes),
            (std::vector<std::uint16_t>{30, 31, 30, 31, 20, 21, 30, 31, 10, 11, 20, 21}));
}

// ---- What the build leaves alone ----------------------------------------------------------

struct SceneFields {
  // Buffers compare by pointer, so a replaced buffer counts as a change even with equal contents.
  // Holding the shared pointers also keeps the old buffers alive, so a new one cannot appear at
  // the same address and pass as unchanged.
  std::int64_t splatCount;
  std::shared_ptr<GpuBuffer> splatBuf, shCoefBuf, lodNodesBuf;
  const CompactLodNode* lodCompactNodesPtr;
  bool hasLodTree;
  bool operator==(const SceneFields&) const = default;
};
SceneFields fieldsOf(const LoadedScene& s) {
  return {s.splatCount, s.splatBuf, s.shCoefBuf, s.lodNodesBuf, s.lodCompactNodesPtr, s.hasLodTree};
}

TEST_F(GpuLodBuildTest, AFailureAtAnyStepLeavesTheSceneAsDecoded) {
  const std::vector<Splat> input = scatteredSplats(600);
  const std::vector<std::uint16_t> sh = numberedSH(600, 9);
  // Makes a fresh scene each time, so one failing run cannot affect the next.
  const auto decoded = [&] {
    LoadedScene scene = sceneOf(input);
    scene.shDegree = 1;
    scene.shCoefBuf = shBuffer(sh, true);
    return scene;
  };
  // The names come from a run that succeeds, so the loop below also covers steps added to the
  // build later, as long as they announce themselves to the hook.
  std::vector<std::string> steps;
  {
    LoadedScene scene = decoded();
    ASSERT_TRUE(build(scene, [&](std::string_view step) { steps.emplace_back(step); }));
  }
  // 600 leaves give levels of 600, 75, 10, 2 and 1, so the merges run from level 0 to level 3.
  for (const char* expected : {"partial minimum", "partial maximum", "bounds", "keys A", "keys B", "histogram",
                               "offsets", "node work buffer", "AABB", "Morton Codes", "Radix shift=0", "Radix shift=24",
                               "Build Sorted Leaves", "Merge Level 0", "Merge Level 3", "level table",
                               "output splats", "output nodes", "Pack BFS", "wait", "SH re-order"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), expected), steps.end()) << expected;
  }
  for (const std::string& failing : steps) {
    SCOPED_TRACE(failing);
    LoadedScene scene = decoded();
    const SceneFields before = fieldsOf(scene);
    EXPECT_FALSE(build(scene, [&](std::string_view step) {
      // Throws before the named step does its work, when the earlier passes may already be queued;
      // the build must finish those and return false.
      if (step == failing) throw compute::ComputeError(CL_OUT_OF_RESOURCES, std::string(step));
    }));
    EXPECT_TRUE(fieldsOf(scene) == before);
    // The input is intact for the tiny build that follows.
    EXPECT_TRUE(sameBits(download<Splat>(takeDevice(scene.splatBuf), 600)[599], input[599]));
  }
}

// A cancel during the build (a window closed while its scene loads) ends it at its next step,
// once the device has run the steps before, as cancelled: not a failure the tiny build replaces.
TEST_F(GpuLodBuildTest, ACancelEndsTheBuildAtItsNextStepAsCancelled) {
  const std::vector<Splat> input = scatteredSplats(600);
  // The names fall in the allocations, the passes and the final wait. This scene has no SH, so a
  // cancel at "wait" is caught by the check that follows run().
  for (const char* cancelledAt : {"keys A", "Morton Codes", "Merge Level 0", "wait"}) {
    SCOPED_TRACE(cancelledAt);
    LoadedScene scene = sceneOf(input);
    const SceneFields before = fieldsOf(scene);
    const tasks::CancelToken cancel;
    std::vector<std::string> steps;
    const LodBuildStepHook hook = [&](std::string_view step) {
      steps.emplace_back(step);
      // The step that cancels still goes ahead, because its own check came before the hook; the
      // next check throws.
      if (step == cancelledAt) cancel.cancel();
    };
    EXPECT_THROW(buildLodTreeGpu({*queue, *library, pipelines, &recorder, hook, &cancel}, scene, true),
                 tasks::CancellationError);
    // The check throws before the hook is called, so a later name in the list would mean the build
    // had carried on.
    EXPECT_EQ(steps.back(), cancelledAt) << "a step ran after the cancel";
    EXPECT_TRUE(fieldsOf(scene) == before);
  }
}

TEST_F(GpuLodBuildTest, MissingPipelinesOrInputLeaveTheSceneAlone) {
  const compute::Device device = *library->context().device();
  // A library with the radix passes but none of the build's functions, and one that did not build.
  ShaderLibrary radixOnly(compute::Context(device), testing::sourceFile("app/shaders/radix_sort.cl"));
  ASSERT_TRUE(radixOnly.isLoaded()) << radixOnly.loadError();
  // The assignment lacks its semicolon on purpose, so this source does not compile.
  ShaderLibrary broken(compute::Context(device), "kernel void k(global int* v) { v[0] = 1 }\n");
  for (const ShaderLibrary* lib : {&radixOnly, &broken}) {
    LodPipelines none;
    // OpenCL objects cannot be shared between contexts, so the queue and the splat buffer are made
    // in the context of the library under test.
    GpuQueue otherQueue(lib->context(), completionThread);
    LoadedScene scene;
    // The count matches the buffer and is large enough for a tree, so the refusal can only come
    // from the pipelines.
    scene.splatCount = 20;
    scene.splatBuf = std::make_shared<DeviceBuffer>(
        makeReadyBuffer(otherQueue.context(), 20 * sizeof(Splat)), std::nullopt);
    const SceneFields before = fieldsOf(scene);
    // Also runs without a recorder and with an empty hook, both of which are optional.
    EXPECT_FALSE(buildLodTreeGpu({otherQueue, *lib, none, nullptr, {}}, scene, true));
    EXPECT_TRUE(fieldsOf(scene) == before);
  }
  // Too few splats, no buffer, a buffer shorter than the count.
  const std::vector<Splat> input = scatteredSplats(10);
  LoadedScene one = sceneOf({input[0]});
  EXPECT_FALSE(build(one));
  LoadedScene empty;
  empty.splatCount = 10;
  EXPECT_FALSE(build(empty));
  LoadedScene shortBuffer = sceneOf(input);
  // 10 splats fill 320 bytes and a count of 11 asks for 352, so the build must refuse before a
  // kernel reads past the end.
  shortBuffer.splatCount = 11;
  const SceneFields before = fieldsOf(shortBuffer);
  EXPECT_FALSE(build(shortBuffer));
  EXPECT_TRUE(fieldsOf(shortBuffer) == before);
}

TEST_F(GpuLodBuildTest, ASecondCallKeepsTheTreeAndTheLodPathOffRemovesIt) {
  LoadedScene scene = sceneOf(scatteredSplats(40));
  ASSERT_TRUE(build(scene));
  const SceneFields built = fieldsOf(scene);
  // Cleared so that an empty list after the second call shows that it encoded nothing.
  recorder.clear();
  EXPECT_TRUE(build(scene));
  EXPECT_TRUE(fieldsOf(scene) == built);
  EXPECT_TRUE(recorder.passes().empty());

  // Here false does not mean failure: it reports that the scene has no tree any more.
  EXPECT_FALSE(build(scene, {}, false));
  EXPECT_FALSE(scene.hasLodTree);
  EXPECT_EQ(scene.lodNodesBuf, nullptr);
  EXPECT_EQ(scene.lodCompactNodesPtr, nullptr);
}

// ---- Through the renderer -------------------------------------------------------------------

using GpuLodRendererLoad = testing::RendererLoad;

TEST_F(GpuLodRendererLoad, WithTheCpuBuildNotForcedALoadInstallsTheGpuTree) {
  renderer->settings().forceCpuLodBuild = false;
  loadAndWait(write(testing::scatteredScene(1500)));
  ASSERT_EQ(completed, 1);
  ASSERT_TRUE(renderer->stats().hasLodTree);
  // 1500 splats give levels of 1500, 188, 24, 3 and 1, 1716 nodes in all.
  EXPECT_EQ(renderer->stats().splatCount, planLodLevels(1500)->totalNodes);
  // Only the GPU build has this pass, so finding it once shows which build made the tree and that
  // it ran a single time.
  EXPECT_EQ(recorder.passesLabelled("Pack BFS").size(), 1u);
  EXPECT_TRUE(isLodTreeValid(renderer->sceneSnapshot()->nodes, renderer->stats().splatCount));

  // The LOD job cuts and sorts the new tree.
  renderer->settings().maxSplatBudget = 400;
  const Uniforms u = frameUniforms();
  renderer->requestSort(u, cameraPose(renderer->camera()).eye, now, 0, false);
  // The sort finishes in the background, so the counts below are valid only after this wait.
  waitForIdleSort();
  EXPECT_GT(renderer->stats().visibleCountForDraw, 0);
  // The budget is far below the 1500 leaves, so the cut cannot simply draw each leaf.
  EXPECT_LE(renderer->stats().visibleCountForDraw, 400);
}

}  // namespace
}  // namespace nimbrel
