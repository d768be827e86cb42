// The renderer's side of the CPU LOD cut (app/cpu-lod/lod_cut.h): the cut of a whole tree for one
// eye, and the check that a tree handed to the renderer can be cut at all.
#pragma once

#include <cstdint>
#include <vector>

#include "app/renderer/load/loaded_scene.h"
#include "app/renderer/render_math.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

// The selected node indices of the cut, or none when there are no nodes, no splats, no budget or
// the cut failed.
std::vector<std::uint32_t> traverseLodCpu(const CompactLodNode* nodes, std::int64_t splatCount,
                                          std::int64_t budget, Vec3 eye, float lodQualityMultiplier,
                                          float pixelScale);

// Whether every node's children lie after it and inside `count`.
bool isLodTreeValid(const CompactLodNode* nodes, std::int64_t count);

// A scene whose tree fails that check is drawn without LOD: its LOD fields are cleared. Returns
// false when it did so.
bool keepLodTreeOnlyIfValid(LoadedScene& scene);

}  // namespace nimbrel
