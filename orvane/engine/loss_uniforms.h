// The loss block of a training step and the band height of the scanline backward pass.
#pragma once

#include <cstdint>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/gpu_records.h"

namespace orvane {

// Size, flags and weights of the image loss for one target (every byte not listed is zero).
LossUniforms makeLossUniforms(const Image& target, const TrainConfig& train);

// Rows per band of the scanline backward pass: 32 up to a larger side of 383, 16 up to 511, else 8.
std::uint32_t scanlineBandRows(std::uint32_t width, std::uint32_t height);

}  // namespace orvane
