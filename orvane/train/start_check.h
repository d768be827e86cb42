// The check before the first step that the training cameras see the start model at all. Cameras
// that look away from the scene (a pose or intrinsics that do not belong to it) would otherwise
// train for hours on empty renders and export the untouched start model as the result.
#pragma once

#include <cstddef>

#include "orvane/core/types.h"

namespace orvane {

// Splat centres and views tried: at most this many of each, evenly spaced, so the check costs
// well under a second on any dataset. Is deterministic: the same model and views, the same answer.
inline constexpr std::size_t kStartCheckSplats = 4096;
inline constexpr std::size_t kStartCheckViews = 4096;

// Whether some tried splat centre lies more than 0.01 in front of some tried camera and inside
// its picture (the pinhole projection of the training step, in fractions of the picture, so no
// image is read).
bool startInView(const SplatData& splats, const Scene& scene);

// Throws "None of the N start splats is in view of any of the M training cameras: the dataset's
// camera poses or intrinsics do not match its scene" when startInView is false. A model without
// splats or a scene without views passes (other checks speak of those).
void requireStartInView(const SplatData& splats, const Scene& scene);

}  // namespace orvane
