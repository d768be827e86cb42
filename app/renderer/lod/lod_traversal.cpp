/*
 * Passes the renderer's node array to the CPU cut in place, by a pointer cast, and returns the
 * chosen indices as a vector. The tree check is a separate step: traverseLodCpu does not run it,
 * while keepLodTreeOnlyIfValid applies it to a loaded scene and drops a tree that fails.
 */
#include "app/renderer/lod/lod_traversal.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "app/cpu-lod/lod_cut.h"

namespace nimbrel {

// The cast in asCutNodes relies on these: if size or offsets drifted apart, the cut would read the
// wrong fields.
static_assert(sizeof(LodCutNode) == sizeof(CompactLodNode));
static_assert(offsetof(LodCutNode, size_half) == offsetof(CompactLodNode, sizeHalf));
static_assert(offsetof(LodCutNode, child_count) == offsetof(CompactLodNode, childCount));
static_assert(offsetof(LodCutNode, child_start) == offsetof(CompactLodNode, childStart));

namespace {

const LodCutNode* asCutNodes(const CompactLodNode* nodes) { return reinterpret_cast<const LodCutNode*>(nodes); }

}  // namespace

std::vector<std::uint32_t> traverseLodCpu(const CompactLodNode* nodes, std::int64_t splatCount,
                                          std::int64_t budget, Vec3 eye, float lodQualityMultiplier,
                                          float pixelScale) {
  if (!nodes || splatCount < 1 || budget < 1) return {};
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  const std::int64_t capacity = std::min(budget, kInt32Max);
  // Sized for the whole budget up front, then shrunk to the result: budget 8 with 2 nodes selected
  // allocates 8 entries and returns 2.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(capacity));
  const std::int32_t count = lod_cut_select(
      asCutNodes(nodes), static_cast<std::int32_t>(std::min(splatCount, kInt32Max)),
      static_cast<std::uint32_t>(std::min<std::int64_t>(budget, std::numeric_limits<std::uint32_t>::max())),
      out.data(), static_cast<std::int32_t>(capacity), eye.x, eye.y, eye.z, lodQualityMultiplier, pixelScale);
  if (count <= 0) return {};
  out.resize(static_cast<std::size_t>(count));
  return out;
}

bool isLodTreeValid(const CompactLodNode* nodes, std::int64_t count) {
  // Must come before the unsigned cast, which would turn -1 into a huge count.
  if (count < 0) return false;
  return lod_tree_is_valid(asCutNodes(nodes), static_cast<std::uint64_t>(count)) != 0;
}

bool keepLodTreeOnlyIfValid(LoadedScene& scene) {
  // Having no tree counts as success, so false always means that a tree was dropped here.
  if (!scene.hasLodTree) return true;
  if (scene.lodCompactNodesPtr && isLodTreeValid(scene.lodCompactNodesPtr, scene.splatCount)) return true;
  scene.hasLodTree = false;
  scene.lodNodesBuf = nullptr;
  scene.lodCompactNodesPtr = nullptr;
  return false;
}

}  // namespace nimbrel
