// The approximate host render of runs without a GPU: round splats in index order (no depth sort)
// over a background colour (black unless given). Meant for loader and export checks.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/types.h"

namespace orvane {

// width x height packed RGBA8 pixels (red in the low byte), rows from the top.
std::vector<uint32_t> renderCpu(const SplatData& splats, const Camera& camera, uint32_t width, uint32_t height,
                                Vec3 background = Vec3{0, 0, 0});

}  // namespace orvane
