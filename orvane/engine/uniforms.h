// The per-step uniform block and the learning-rate schedule it carries.
#pragma once

#include <cstdint>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/gpu_records.h"

namespace orvane {

// start * (end / start)^min(iteration / total, 1) when start > 0, end > 0 and total != 0, else
// start; in double precision, stored as f32.
float scheduledRate(double start, double end, std::uint32_t total, std::uint32_t iteration);

// Camera, image, model and settings of one step; every byte not listed is zero.
StepUniforms makeUniforms(const SplatData& splats, const Camera& camera, std::uint32_t width,
                          std::uint32_t height, const TrainConfig& train, const ModelConfig& model,
                          std::uint32_t iteration);

}  // namespace orvane
