#include "app/renderer/lod/lod_traversal.h"

#include <gtest/gtest.h>

#include "app/splat/half.h"

namespace nimbrel {
namespace {

CompactLodNode node(float x, float size, std::uint16_t childCount = 0, std::uint32_t childStart = 0) {
  CompactLodNode n;
  n.centerXHalf = floatToHalf(x);
  n.sizeHalf = floatToHalf(size);
  n.childCount = childCount;
  n.childStart = childStart;
  return n;
}

TEST(LodTraversal, CutsThroughTheRenderersNodeRecords) {
  // Root with two leaves; eye at the origin, nodes on the x axis.
  const std::vector<CompactLodNode> tree = {node(1, 4, 2, 1), node(1, 2), node(2, 3)};
  EXPECT_EQ(traverseLodCpu(tree.data(), 3, 8, {0, 0, 0}, 1.0f, 0.5f), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(traverseLodCpu(tree.data(), 3, 1, {0, 0, 0}, 1.0f, 0.5f), (std::vector<std::uint32_t>{0}));
  // The quality multiplier scales every priority: at 0.1 the root is below the threshold.
  EXPECT_EQ(traverseLodCpu(tree.data(), 3, 8, {0, 0, 0}, 0.1f, 0.5f), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(traverseLodCpu(nullptr, 3, 8, {}, 1, 0.5f).empty());
  EXPECT_TRUE(traverseLodCpu(tree.data(), 0, 8, {}, 1, 0.5f).empty());
  EXPECT_TRUE(traverseLodCpu(tree.data(), 3, 0, {}, 1, 0.5f).empty());
}

TEST(LodTraversal, TreesWhoseChildrenPointBackAreDroppedFromTheScene) {
  std::vector<CompactLodNode> looped = {node(1, 4, 1, 1), node(1, 4, 1, 0)};
  EXPECT_TRUE(traverseLodCpu(looped.data(), 2, 8, {0, 0, 0}, 1.0f, 0.5f).empty());
  LoadedScene scene;
  scene.splatCount = 2;
  scene.hasLodTree = true;
  scene.lodCompactNodesPtr = looped.data();
  EXPECT_FALSE(keepLodTreeOnlyIfValid(scene));
  EXPECT_FALSE(scene.hasLodTree);
  EXPECT_EQ(scene.lodCompactNodesPtr, nullptr);

  const std::vector<CompactLodNode> sound = {node(1, 4, 1, 1), node(1, 2)};
  scene.hasLodTree = true;
  scene.lodCompactNodesPtr = sound.data();
  EXPECT_TRUE(keepLodTreeOnlyIfValid(scene));
  EXPECT_TRUE(scene.hasLodTree);
  scene.splatCount = 1;  // the child run now reaches past the nodes
  EXPECT_FALSE(keepLodTreeOnlyIfValid(scene));
}

}  // namespace
}  // namespace nimbrel
