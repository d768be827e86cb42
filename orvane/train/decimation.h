// Thinning the model when a LOD stage begins: keep the most opaque splats.
#pragma once

#include <cstdint>

#include "orvane/core/types.h"

namespace orvane {

// sigmoid(x) in the two-branch form that stays accurate for large |x|, in single precision.
float stableSigmoid(float x);

// Keeps keepPercent of the splats (at least one), the most opaque first, in their old relative
// order, and zeroes the refinement statistics. Opacities that are NaN count as the least opaque
// and equal opacities keep index order, so the choice is the same on every run.
void decimateSplats(SplatData& splats, uint32_t keepPercent);

}  // namespace orvane
