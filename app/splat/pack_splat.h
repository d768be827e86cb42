// Packing of one decoded splat into the renderer's 32-byte record.
#pragma once

#include <array>

#include "app/splat/splat_records.h"

namespace nimbrel {

// Splats farther than this from the origin along any axis, or larger than the scale limit along
// any axis, are dropped as absurd: their record is all zero.
inline constexpr float kSplatPositionLimit = 10000.0f;
inline constexpr float kSplatScaleLimit = 20.0f;

// Every reader's bound for a usable splat, on top of its values being finite: a position or scale
// of this magnitude or more is what damaged or foreign bytes give, and merging such values into
// levels of detail overflows. Readers leave such splats out (app/formats/README.md).
inline constexpr float kSplatUsableMagnitude = 1e9f;

// position in scene units; scale as linear standard deviations; rotation (x, y, z, w) of any
// length and sign; colour as display base colour nominally 0..1; opacity linear.
// Pure: no state, no allocation, no failure.
Splat packSplat(const std::array<float, 3>& position, const std::array<float, 3>& scale,
                const std::array<float, 4>& rotation, const std::array<float, 3>& color,
                float opacity);

}  // namespace nimbrel
