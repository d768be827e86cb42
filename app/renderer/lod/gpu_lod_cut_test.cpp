// The GPU LOD cut on the CPU's OpenCL device, against the CPU cut of the same tree, eye and
// budget. "Agree" means: when the budget holds the whole cut the CPU rule stops at, both select
// exactly the same set of nodes (the GPU in no fixed order); when the budget is smaller, the two
// refine in different orders (largest first on the CPU, level by level on the GPU), so each is a
// valid cut within the budget that stops short of it by less than one refinement (at most the
// tree's largest child count minus 2 nodes).
#include "app/renderer/lod/gpu_lod_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/cpu-lod/tiny_lod_build.h"
#include "app/rad/rad_reader.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

using Tree = std::vector<CompactLodNode>;

CompactLodNode node(Vec3 center, float size, std::uint32_t childCount = 0, std::uint32_t childStart = 0) {
  CompactLodNode n{};
  n.centerXHalf = floatToHalf(center.x);
  n.centerYHalf = floatToHalf(center.y);
  n.centerZHalf = floatToHalf(center.z);
  n.sizeHalf = floatToHalf(size);
  n.childCount = static_cast<std::uint16_t>(childCount);
  n.childStart = childStart;
  return n;
}

// Node i refines into node i + 1; every node is large, so only the leaf at the end stops the cut.
Tree chain(std::uint32_t length) {
  Tree t;
  for (std::uint32_t i = 0; i < length; ++i) t.push_back(node({0, 0, 5}, 4.0f, i + 1 < length ? 1 : 0, i + 1));
  return t;
}

// A root over `groups` children of `fanIn` leaves each, spread along x.
Tree twoLevels(std::uint32_t groups, std::uint32_t fanIn) {
  Tree t{node({0, 0, 5}, 50.0f, groups, 1)};
  const std::uint32_t leavesStart = 1 + groups;
  for (std::uint32_t g = 0; g < groups; ++g) {
    t.push_back(node({static_cast<float>(g) * 0.05f - 20.0f, 0, 5}, 1.0f, fanIn, leavesStart + g * fanIn));
  }
  for (std::uint32_t g = 0; g < groups; ++g) {
    for (std::uint32_t k = 0; k < fanIn; ++k) {
      t.push_back(node({static_cast<float>(g) * 0.05f - 20.0f + static_cast<float>(k) * 0.005f, 0.1f, 5}, 0.2f));
    }
  }
  return t;
}

// The native tiny LOD build over random splats in a 20-unit cube: a tree as loads make them.
Tree builtTree(std::uint32_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f), var(1e-5f, 4e-3f), alpha(0.05f, 1.0f);
  std::vector<Splat> splats(count);
  for (Splat& s : splats) {
    for (float& p : s.position) p = pos(rng);
    s.color = {floatToHalf(0.5f), floatToHalf(0.4f), floatToHalf(0.3f), floatToHalf(alpha(rng))};
    s.covA = {floatToHalf(var(rng)), floatToHalf(0), floatToHalf(0)};
    s.covB = {floatToHalf(var(rng)), floatToHalf(0), floatToHalf(var(rng))};
  }
  TinyLodOutput out{};
  Tree t;
  if (tiny_lod_build_cpu(splats.data(), count, sizeof(Splat), nullptr, 0, &out, 1.5f, 250.0f) == 0) {
    const auto* nodes = static_cast<const CompactLodNode*>(out.nodes);
    t.assign(nodes, nodes + out.count);
  }
  tiny_lod_output_free(&out);
  return t;
}

Tree radTree(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/" + name, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  RADDecodedScene scene = decodeRADContainer(bytes, std::numeric_limits<std::int64_t>::max(), true);
  return scene.lodNodes ? *scene.lodNodes : Tree{};
}

std::uint32_t largestChildCount(const Tree& t) {
  std::uint32_t k = 0;
  for (const CompactLodNode& n : t) k = std::max<std::uint32_t>(k, n.childCount);
  return k;
}

// Exactly one selected node on every path from the root to a leaf, no node twice, no node off
// the tree, and no more than the budget.
::testing::AssertionResult isValidCut(const Tree& t, const std::vector<std::uint32_t>& cut, std::int64_t budget) {
  if (static_cast<std::int64_t>(cut.size()) > budget) {
    return ::testing::AssertionFailure() << cut.size() << " nodes over a budget of " << budget;
  }
  std::vector<char> selected(t.size(), 0);
  for (const std::uint32_t n : cut) {
    if (n >= t.size()) return ::testing::AssertionFailure() << "node " << n << " is off the tree";
    if (selected[n]) return ::testing::AssertionFailure() << "node " << n << " selected twice";
    selected[n] = 1;
  }
  std::size_t reached = 0;
  std::vector<std::pair<std::uint32_t, bool>> stack{{0, false}};  // node, a node above it is selected
  while (!stack.empty()) {
    const auto [n, above] = stack.back();
    stack.pop_back();
    if (selected[n]) {
      if (above) return ::testing::AssertionFailure() << "node " << n << " lies below another selected node";
      ++reached;
    }
    const bool covered = above || selected[n];
    if (t[n].childCount == 0) {
      if (!covered) return ::testing::AssertionFailure() << "the path to leaf " << n << " has no selected node";
      continue;
    }
    for (std::uint32_t c = 0; c < t[n].childCount; ++c) stack.emplace_back(t[n].childStart + c, covered);
  }
  if (reached != cut.size()) return ::testing::AssertionFailure() << "selected nodes off every path";
  return ::testing::AssertionSuccess();
}

std::set<std::uint32_t> asSet(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }

struct GpuCut {
  LodGpuTraverseCapture capture;
  std::vector<std::uint32_t> selection;  // the first min(selectedCount, capacity) entries
};

class GpuLodCutTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    buildLodPipelines(*library, pipelines);
    ASSERT_TRUE(hasLodTraversalPipelines(pipelines));
  }

  GpuCut cut(const Tree& t, Vec3 eye, float pixelScale, std::int64_t budget, std::uint32_t iterations = 24,
             std::uint32_t width = 128) {
    GpuCut result;
    const compute::Buffer nodes = upload(t);
    const bool made = ensureLodTraversalBuffers(
        library->context(), buffers, selected ? &*selected : nullptr,
        [this](compute::Buffer b) { selected = std::move(b); }, static_cast<std::int64_t>(t.size()), budget);
    EXPECT_TRUE(made);
    if (!made) return result;
    const LodTraverseParams params =
        lodTraverseParams(eye, kQuality, pixelScale, static_cast<std::uint32_t>(t.size()), budget, buffers);
    const GpuLodCut gpu{*queue, pipelines, buffers, &recorder, iterations, width};
    result.capture = traverseLodTreeGpu(gpu, nodes, *selected, params);
    const std::size_t n = std::min<std::size_t>(result.capture.state.selectedCount, buffers.selectedCapacity);
    result.selection = download<std::uint32_t>(*selected, n);
    return result;
  }

  static std::vector<std::uint32_t> cpuCut(const Tree& t, Vec3 eye, float pixelScale, std::int64_t budget) {
    return traverseLodCpu(t.data(), static_cast<std::int64_t>(t.size()), budget, eye, kQuality, pixelScale);
  }

  static constexpr float kQuality = 1.0f;
  LodPipelines pipelines;
  LodTraversalBuffers buffers;
  std::optional<compute::Buffer> selected;
  CommandRecorder recorder;
};

TEST_F(GpuLodCutTest, CutsOfManyTreeShapesAreValidAndAgreeWithTheCpuCut) {
  struct Case {
    std::string name;
    Tree tree;
    Vec3 eye;
    float pixelScale;
  };
  const Case cases[] = {
      {"single leaf", {node({0, 0, 5}, 1.0f)}, {0, 0, 0}, 0.001f},
      {"chain within the wave limit", chain(20), {0, 0, 0}, 0.001f},
      {"one root over 60,000 leaves", twoLevels(1, 60'000), {0, 0, 0}, 0.001f},
      {"2,000 groups of 8 leaves, all refined", twoLevels(2'000, 8), {0, 0, 0}, 0.001f},
      {"2,000 groups of 8 leaves, the near ones refined", twoLevels(2'000, 8), {-15, 0, 4}, 0.35f},
      {"built over 20,000 splats, seen from inside", builtTree(20'000, 3), {1, 2, 0}, 0.2f},
      {"built over 20,000 splats, seen from afar", builtTree(20'000, 4), {0, 0, -40}, 0.02f},
      {"scene-sh0.rad", radTree("scene-sh0.rad"), {0, 0, -3}, 0.3f},
      {"scene-sh3.rad", radTree("scene-sh3.rad"), {0, 0, -3}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.tree.empty());
    ASSERT_TRUE(isLodTreeValid(c.tree.data(), static_cast<std::int64_t>(c.tree.size())));
    // The whole cut the rule stops at: a budget of every node never binds.
    const auto whole = cpuCut(c.tree, c.eye, c.pixelScale, static_cast<std::int64_t>(c.tree.size()));
    ASSERT_TRUE(isValidCut(c.tree, whole, static_cast<std::int64_t>(c.tree.size())));
    const auto budgets = {static_cast<std::int64_t>(c.tree.size()) + 5, static_cast<std::int64_t>(whole.size()),
                          static_cast<std::int64_t>(whole.size()) / 2, std::int64_t{1}};
    for (const std::int64_t budget : budgets) {
      if (budget < 1) continue;
      SCOPED_TRACE("budget " + std::to_string(budget));
      const GpuCut gpu = cut(c.tree, c.eye, c.pixelScale, budget);
      ASSERT_TRUE(gpu.capture.statusOK);
      EXPECT_EQ(gpu.capture.state.done, 1u);
      EXPECT_EQ(gpu.capture.state.overflow, 0u);
      EXPECT_EQ(gpu.capture.state.frontierCount, 0u);
      EXPECT_TRUE(isValidCut(c.tree, gpu.selection, budget));
      const auto cpu = cpuCut(c.tree, c.eye, c.pixelScale, budget);
      EXPECT_TRUE(isValidCut(c.tree, cpu, budget));
      if (budget >= static_cast<std::int64_t>(whole.size())) {
        EXPECT_EQ(asSet(gpu.selection), asSet(whole));
        EXPECT_EQ(asSet(cpu), asSet(whole));
      } else {
        const std::int64_t shortBy = static_cast<std::int64_t>(largestChildCount(c.tree)) - 2;
        EXPECT_GE(static_cast<std::int64_t>(gpu.selection.size()), budget - shortBy);
        EXPECT_GE(static_cast<std::int64_t>(cpu.size()), budget - shortBy);
      }
    }
  }
}

// Budget 1 keeps the root alone, as on the CPU, and so does a root small enough from the eye;
// budget 2 refines the root into its two children, which then need 3 more each.
TEST_F(GpuLodCutTest, SmallBudgetsAndASmallRootStopTheCutAsOnTheCpu) {
  const Tree t = twoLevels(2, 4);
  struct Case {
    float pixelScale;
    std::int64_t budget;
    std::vector<std::uint32_t> cut;
  };
  const Case cases[] = {{0.001f, 1, {0}}, {1e6f, 100, {0}}, {0.001f, 2, {1, 2}}, {0.001f, 4, {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    EXPECT_EQ(asSet(cut(t, {0, 0, 0}, c.pixelScale, c.budget).selection), asSet(c.cut));
    EXPECT_EQ(asSet(cpuCut(t, {0, 0, 0}, c.pixelScale, c.budget)), asSet(c.cut));
  }
}

// One wave per level below the root: a chain of 29 edges needs 29 waves.
TEST_F(GpuLodCutTest, AChainDeeperThanTheWaveLimitEndsUndone) {
  const Tree t = chain(30);
  const GpuCut short_ = cut(t, {0, 0, 0}, 0.001f, 10, 28);
  ASSERT_TRUE(short_.capture.statusOK);
  EXPECT_EQ(short_.capture.state.done, 0u);
  EXPECT_EQ(short_.capture.state.frontierCount, 1u);
  EXPECT_EQ(recorder.passesLabelled("LOD Traverse Expand").size(), 28u);
  EXPECT_EQ(judgeGpuLodCut(short_.capture, 10, buffers.selectedCapacity, LodHybridSettings{}, 0).verdict,
            LodCutVerdict::failed);

  const GpuCut enough = cut(t, {0, 0, 0}, 0.001f, 10, 29);
  EXPECT_EQ(enough.capture.state.done, 1u);
  EXPECT_EQ(enough.selection, std::vector<std::uint32_t>{29});
  // The default limit of 24 waves is too short for it.
  EXPECT_EQ(cut(t, {0, 0, 0}, 0.001f, 10).capture.state.done, 0u);
}

// One reset, then prepare, expand and finalize per wave; the waves end once nothing is left.
TEST_F(GpuLodCutTest, WavesAndGroupWidthFollowTheSettings) {
  const Tree t = twoLevels(4, 8);  // two waves: the root, then its four children
  struct Case {
    std::uint32_t iterations, width;
    std::size_t expands;
    std::uint64_t group;
    std::uint32_t done;
  };
  const Case cases[] = {
      {0, 128, 1, 0, 0},    // 0 encodes one wave
      {1, 0, 1, 1, 0},      // width 0: groups of one work-item
      {24, 128, 2, 0, 1},   // ends after two waves
      {24, 3, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iterations) + " waves, width " + std::to_string(c.width));
    recorder.clear();
    const GpuCut g = cut(t, {0, 0, 0}, 0.001f, 1000, c.iterations, c.width);
    EXPECT_EQ(g.capture.state.done, c.done);
    EXPECT_EQ(recorder.passesLabelled("LOD Traverse Reset").size(), 1u);
    EXPECT_EQ(recorder.passesLabelled("LOD Traverse Prepare Indirect").size(), c.expands + c.done);
    const auto expands = recorder.passesLabelled("LOD Traverse Expand");
    ASSERT_EQ(expands.size(), c.expands);
    EXPECT_EQ(recorder.passesLabelled("LOD Traverse Finalize").size(), c.expands);
    const std::uint64_t group =
        c.group != 0 ? c.group : std::min<std::uint64_t>(c.width, pipelines.lodTraverseExpandKernel->maxGroupSize());
    EXPECT_EQ(expands[0].group, group);
    EXPECT_EQ(expands[0].threads, group);  // the root alone: one group
    if (c.done) {
      EXPECT_EQ(asSet(g.selection).size(), 32u);
      EXPECT_TRUE(isValidCut(t, g.selection, 1000));
    }
  }
}

// A frontier with no room for the next wave raises the overflow flag and writes nothing past it.
TEST_F(GpuLodCutTest, AFrontierOutOfRoomOverflows) {
  const Tree t = twoLevels(6, 8);
  const compute::Buffer nodes = upload(t);
  ASSERT_TRUE(ensureLodTraversalBuffers(
      library->context(), buffers, nullptr, [this](compute::Buffer b) { selected = std::move(b); },
      static_cast<std::int64_t>(t.size()), 1000));
  const std::vector<std::uint32_t> sentinel(buffers.frontierCapacity, 0xABCDu);
  queue->write(*buffers.frontierB, sentinel.data(), sentinel.size() * 4);
  LodTraverseParams params = lodTraverseParams({0, 0, 0}, kQuality, 0.001f, static_cast<std::uint32_t>(t.size()),
                                               1000, buffers);
  params.frontierCapacity = 4;  // the root refines into 6
  const LodGpuTraverseCapture capture =
      traverseLodTreeGpu({*queue, pipelines, buffers, nullptr, 24, 128}, nodes, *selected, params);
  ASSERT_TRUE(capture.statusOK);
  EXPECT_NE(capture.state.overflow, 0u);
  const auto after = download<std::uint32_t>(*buffers.frontierB, sentinel.size());
  EXPECT_EQ(after, sentinel);
  EXPECT_EQ(judgeGpuLodCut(capture, 1000, buffers.selectedCapacity, LodHybridSettings{}, 0).verdict,
            LodCutVerdict::failed);
}

// Buffers grow to what a cut needs and never shrink; the selection is replaced only when short.
TEST_F(GpuLodCutTest, TraversalBuffersOnlyGrow) {
  int replaced = 0;
  const auto replace = [&](compute::Buffer b) {
    selected = std::move(b);
    ++replaced;
  };
  EXPECT_FALSE(ensureLodTraversalBuffers(library->context(), buffers, nullptr, replace, 0, 10));
  EXPECT_FALSE(ensureLodTraversalBuffers(library->context(), buffers, nullptr, replace, 10, 0));
  ASSERT_TRUE(ensureLodTraversalBuffers(library->context(), buffers, nullptr, replace, 100, 40));
  EXPECT_EQ(buffers.frontierCapacity, 100u);
  EXPECT_EQ(buffers.selectedCapacity, 40u);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(selected->size(), 160u);
  EXPECT_GE(buffers.state->size(), kLodTraverseStateBytes);
  EXPECT_GE(buffers.indirectArgs->size(), kLodTraverseIndirectBytes);
  // A budget beyond the node count: the selection holds every node.
  ASSERT_TRUE(ensureLodTraversalBuffers(library->context(), buffers, &*selected, replace, 100, 500));
  EXPECT_EQ(buffers.selectedCapacity, 100u);
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(selected->size(), 400u);
  // Smaller again: the same buffers, smaller capacities.
  ASSERT_TRUE(ensureLodTraversalBuffers(library->context(), buffers, &*selected, replace, 50, 20));
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(buffers.frontierA->size(), 400u);
  EXPECT_EQ(buffers.selectedCapacity, 20u);
}

}  // namespace
}  // namespace nimbrel
