// A back-to-front order made on the CPU, for the programs that draw with the presenter without
// the renderer's GPU sort.
#pragma once

#include <vector>

#include "app/renderer/device/gpu_records.h"
#include "app/renderer/render_math.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

// The splats in front of the camera, farthest first: the order the depth sort publishes.
std::vector<DepthIndex> backToFrontOrder(const std::vector<Splat>& splats, const Mat4& viewModel);

}  // namespace nimbrel
