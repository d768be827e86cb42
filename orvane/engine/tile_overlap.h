// Which 16x16 tiles a projected splat touches. The host paths and the kernels use this same test,
// operation for operation in f32 (no contraction on either side), so every path builds the same
// tile lists.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/engine/gpu_records.h"

namespace orvane {

// ln(x) from +, -, *, / and frexp only, written identically in the kernel source: the overlap
// threshold ln(255 opacity) must not depend on which library's log a side links.
float overlapLog(float x);

// The tiles of one record, row by row (ty, then tx), as tile indices tx + ty * tilesX.
std::vector<std::uint32_t> overlappedTiles(const ProjectedSplatGpu& record, std::uint32_t tilesX,
                                           std::uint32_t tilesY);

// The test for one candidate tile inside the record's tile box.
bool tileTaken(const ProjectedSplatGpu& record, std::uint32_t tx, std::uint32_t ty);

}  // namespace orvane
