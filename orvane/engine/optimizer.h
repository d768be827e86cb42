// The optimizer's uniform block and the scene extent that scales the position learning rate.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/gpu_records.h"

namespace orvane {

// Rates (scheduled where the options pair a start with an end), Adam's constants and the bias
// corrections for step count max(steps, 1), the powers taken in single precision.
AdamUniforms makeAdamUniforms(const SplatData& splats, const TrainConfig& train,
                              std::uint32_t iteration, float sceneScale, std::uint32_t steps);

// The middle one of the three robust axis extents (1/8 to 7/8 quantiles of the finite
// coordinates; 1 for an axis without any), at least 0.01; 1 for no splats.
float computeSceneScale(const std::vector<float>& transforms);

}  // namespace orvane
