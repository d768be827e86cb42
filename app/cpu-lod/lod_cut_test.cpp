#include "app/cpu-lod/lod_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "app/cpu-lod/tiny_lod_build.h"
#include "app/cpu-lod/tiny_lod_tree.h"

namespace nimbrel {
namespace {

// Nodes on the x axis seen from the origin: priority = size / distance (lodScale 1).
LodCutNode node(float x, float size, std::uint16_t childCount = 0, std::uint32_t childStart = 0) {
  LodCutNode n{};
  n.center_x_half = tinyLodFloatToHalf(x);
  n.size_half = tinyLodFloatToHalf(size);
  n.child_count = childCount;
  n.child_start = childCount ? childStart : 0;
  return n;
}

std::vector<std::uint32_t> cut(const std::vector<LodCutNode>& nodes, std::uint32_t budget, float threshold = 0.5f,
                               std::int32_t capacity = -1) {
  std::vector<std::uint32_t> out(std::max<std::size_t>(budget, 1));
  if (capacity < 0) capacity = static_cast<std::int32_t>(out.size());
  const std::int32_t n = lod_cut_select(nodes.data(), static_cast<std::int32_t>(nodes.size()), budget, out.data(),
                                        capacity, 0, 0, 0, 1.0f, threshold);
  out.resize(std::max(n, 0));
  return out;
}

using Cut = std::vector<std::uint32_t>;

TEST(LodCut, RefinesBestFirstUnderBudgetAndThreshold) {
  // Root at x = 1 (priority 4) with four leaf children of priorities 2, 0.25, 3 and 1.
  const std::vector<LodCutNode> tree = {node(1, 4, 4, 1), node(1, 2), node(4, 1), node(1, 3), node(2, 2)};
  struct Case {
    const char* name;
    std::uint32_t budget;
    float threshold;
    Cut expected;
  };
  const Case cases[] = {
      {"root at or below the threshold is the cut", 8, 4.0f, {0}},
      {"budget 1 keeps the root", 1, 0.5f, {0}},
      {"children would overflow the budget", 3, 0.5f, {0}},
      // The child at or below the threshold is written at once, then the heap drains by priority.
      {"all children", 4, 0.5f, {2, 3, 1, 4}},
      {"equal priorities pop in heap order", 8, 0.1f, {3, 1, 4, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(tree, c.budget, c.threshold), c.expected) << c.name;
  // The output capacity is a limit of its own: the limit of 2 leaves the 4 children unsplit.
  EXPECT_EQ(cut(tree, 4, 0.5f, 2), (Cut{0}));
  const std::vector<LodCutNode> deep = {node(1, 8, 2, 1), node(1, 4, 2, 3), node(1, 3, 2, 5),
                                        node(1, 2), node(1, 2), node(1, 1), node(1, 1)};
  EXPECT_EQ(cut(deep, 8).size(), 4u);
  EXPECT_EQ(cut(deep, 8, 0.5f, 3).size(), 3u);
}

TEST(LodCut, SiftsNeverSwapEqualPriorities) {
  // Three equal children: pop takes 1, moves 3 to the top, and 2 (equal) does not overtake it.
  const std::vector<LodCutNode> tree = {node(1, 4, 3, 1), node(1, 2), node(1, 2), node(1, 2)};
  EXPECT_EQ(cut(tree, 8), (Cut{1, 3, 2}));
}

TEST(LodCut, RejectsBadArgumentsAndTheWrappingBudget) {
  const std::vector<LodCutNode> tree = {node(1, 4, 1, 1), node(1, 2)};
  std::uint32_t out[4];
  EXPECT_EQ(lod_cut_select(tree.data(), 2, 0, out, 4, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(nullptr, 2, 4, out, 4, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(tree.data(), 0, 4, out, 4, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(tree.data(), 2, 4, nullptr, 4, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(tree.data(), 2, 4, out, 0, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(tree.data(), 2, 4294967040u, out, 4, 0, 0, 0, 1, 0.5f), 0);
  EXPECT_EQ(lod_cut_select(tree.data(), 2, 4294967041u, out, 4, 0, 0, 0, 1, 0.5f), 1);
}

TEST(LodCut, ChildrenBeyondTheNodeCountAreSkipped) {
  const std::vector<LodCutNode> tree = {node(1, 4, 3, 1), node(1, 2), node(1, 3)};
  EXPECT_EQ(cut(tree, 8), (Cut{2, 1}));
}

TEST(LodCut, TreesPointingBackUpEndWithAnEmptyCut) {
  const std::vector<std::vector<LodCutNode>> broken = {
      {node(1, 4, 1, 0)},                                       // the root is its own child
      {node(1, 4, 1, 1), node(1, 4, 1, 0)},                     // a child names the root
      {node(1, 4, 2, 1), node(1, 4, 1, 2), node(1, 4, 2, 1)},  // a grandchild names its parent
  };
  for (const auto& tree : broken) {
    EXPECT_EQ(lod_tree_is_valid(tree.data(), tree.size()), 0);
    EXPECT_EQ(cut(tree, 1000, 0.5f), Cut{});
  }
  const std::vector<LodCutNode> overrun = {node(1, 4, 2, 1), node(1, 2)};
  EXPECT_EQ(lod_tree_is_valid(overrun.data(), overrun.size()), 0);
  const std::vector<LodCutNode> sound = {node(1, 4, 2, 1), node(1, 2, 1, 3), node(1, 2), node(1, 1)};
  EXPECT_EQ(lod_tree_is_valid(sound.data(), sound.size()), 1);
  EXPECT_EQ(lod_tree_is_valid(nullptr, 0), 1);
}

// Builds a tree with the tiny LOD build so the cut runs on the shape it meets in the renderer.
std::vector<LodCutNode> tinyTree(std::size_t n, std::uint32_t seed) {
  struct Record {
    float p[3];
    std::uint16_t rgba[4];
    std::uint16_t cov[6];
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-30, 30), var(0.0001f, 0.05f);
  std::vector<Record> in(n);
  for (Record& r : in) {
    r = {{pos(rng), pos(rng), pos(rng)}, {}, {}};
    r.rgba[3] = tinyLodFloatToHalf(0.7f);
    const float v = var(rng);
    r.cov[0] = r.cov[3] = r.cov[5] = tinyLodFloatToHalf(v);
  }
  TinyLodOutput out{};
  EXPECT_EQ(tiny_lod_build_cpu(in.data(), static_cast<std::uint32_t>(n), 32, nullptr, 0, &out, 1.5f, 250), 0);
  std::vector<LodCutNode> nodes(out.count);
  std::memcpy(nodes.data(), out.nodes, 16 * out.count);
  tiny_lod_output_free(&out);
  return nodes;
}

TEST(LodCut, CutsOfABuiltTreeCoverEveryLeafExactlyOnce) {
  const std::vector<LodCutNode> tree = tinyTree(5000, 3);
  ASSERT_EQ(lod_tree_is_valid(tree.data(), tree.size()), 1);
  std::vector<std::uint32_t> parent(tree.size(), 0xFFFFFFFFu);
  for (std::uint32_t i = 0; i < tree.size(); ++i)
    for (std::uint32_t c = tree[i].child_start; c < tree[i].child_start + tree[i].child_count; ++c) parent[c] = i;
  for (std::uint32_t budget : {1u, 10u, 100u, 1000u, 4000u, 100000u}) {
    for (float threshold : {0.0f, 0.01f, 1.0f}) {
      const Cut c = cut(tree, budget, threshold);
      ASSERT_FALSE(c.empty());
      ASSERT_LE(c.size(), budget);
      std::vector<char> inCut(tree.size(), 0);
      for (std::uint32_t n : c) {
        ASSERT_EQ(inCut[n], 0) << "duplicate " << n;
        inCut[n] = 1;
      }
      // Every leaf has exactly one ancestor-or-self in the cut.
      for (std::uint32_t i = 0; i < tree.size(); ++i) {
        if (tree[i].child_count != 0) continue;
        int hits = 0;
        for (std::uint32_t a = i; a != 0xFFFFFFFFu; a = parent[a]) hits += inCut[a];
        ASSERT_EQ(hits, 1) << "leaf " << i << " budget " << budget;
      }
    }
  }
  // Threshold 0 and an ample budget refine to the leaves.
  std::size_t leaves = 0;
  for (const LodCutNode& n : tree) leaves += n.child_count == 0;
  EXPECT_EQ(cut(tree, 100000, 0.0f).size(), leaves);
}

struct PagedCall {
  Cut selection;
  std::vector<std::uint32_t> requests;
  std::int32_t requestCount = -1;
};

PagedCall pagedCut(const std::vector<LodCutNode>& nodes, std::uint32_t budget, std::uint32_t rootPage,
                   const std::vector<std::int32_t>& chunkToPage, std::int32_t requestCapacity = 16) {
  PagedCall r;
  r.selection.resize(budget);
  r.requests.resize(std::max(requestCapacity, 1));
  const std::int32_t n = lod_cut_select_paged(
      nodes.data(), static_cast<std::int32_t>(nodes.size()), budget, rootPage, chunkToPage.data(),
      static_cast<std::int32_t>(chunkToPage.size()), r.selection.data(), static_cast<std::int32_t>(budget),
      r.requests.data(), requestCapacity, &r.requestCount, 0, 0, 0, 1.0f, 0.5f);
  r.selection.resize(std::max(n, 0));
  r.requests.resize(std::min(r.requestCount, requestCapacity));
  return r;
}

TEST(LodCutPaged, MapsVirtualChildrenThroughResidentPages) {
  // Two pages: page 0 holds chunk 0 (the root), page 1 holds chunk 2.
  std::vector<LodCutNode> nodes(65536 + 4, node(1, 0.1f));
  nodes[0] = node(1, 4, 2, (2u << 16) | 0);
  nodes[65536] = node(1, 2);
  nodes[65537] = node(1, 3);
  const PagedCall ok = pagedCut(nodes, 8, 0, {0, -1, 1});
  EXPECT_EQ(ok.selection, (Cut{65537, 65536}));
  EXPECT_EQ(ok.requests, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(ok.requestCount, 2);

  // Children split over a resident and a missing chunk: the node stays, both chunks reported.
  nodes[0] = node(1, 4, 2, (2u << 16) | 0xFFFF);
  const PagedCall split = pagedCut(nodes, 8, 0, {0, -1, 1, -1});
  EXPECT_EQ(split.selection, (Cut{0}));
  EXPECT_EQ(split.requests, (std::vector<std::uint32_t>{0, 2, 3}));

  // Refinement allowed one past the plain limit: 2 children with budget 1.
  nodes[0] = node(1, 4, 2, (2u << 16) | 0);
  EXPECT_EQ(pagedCut(nodes, 1, 0, {0, -1, 1}).selection, (Cut{65537}));
  EXPECT_EQ(cut({node(1, 4, 2, 1), node(1, 2), node(1, 3)}, 1), (Cut{0}));
}

TEST(LodCutPaged, ReportsChunkZeroFirstAndCountsRequestsPastCapacity) {
  std::vector<LodCutNode> leafRoot = {node(1, 4)};
  const PagedCall leaf = pagedCut(leafRoot, 4, 0, {0});
  EXPECT_EQ(leaf.selection, (Cut{0}));
  EXPECT_EQ(leaf.requests, (std::vector<std::uint32_t>{0}));

  // A root whose children span chunks 1..5, none resident: six wanted chunks, room for two.
  std::vector<LodCutNode> nodes = {node(1, 4, 65535, 1u << 16)};
  nodes[0].child_count = 65535;
  nodes[0].child_start = (5u << 16) - 65534;
  const PagedCall many = pagedCut(nodes, 4, 0, {0, -1, -1, -1, -1, -1}, 2);
  EXPECT_EQ(many.selection, (Cut{0}));
  EXPECT_EQ(many.requestCount, 3);  // chunk 0, the first child's chunk 4 and the last's chunk 5
  EXPECT_EQ(many.requests, (std::vector<std::uint32_t>{0, 4}));
}

TEST(LodCutPaged, RootPageMustNameANode) {
  std::vector<LodCutNode> small = {node(1, 4)};
  EXPECT_EQ(pagedCut(small, 4, 0, {0}).selection, (Cut{0}));
  const PagedCall beyond = pagedCut(small, 4, 1, {0, 1});
  EXPECT_EQ(beyond.selection, Cut{});
  EXPECT_EQ(beyond.requestCount, 1);  // chunk 0 was still reported
}

}  // namespace
}  // namespace nimbrel
