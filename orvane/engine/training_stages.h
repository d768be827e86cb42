// The stages of a training step after tile binning: forward rasterisation and the image loss, the
// backward rasterisation, and the last command (projection backward, refinement statistics and
// the optimizer update). Each runs its own command, yields and records its profiling phase; the
// last one leaves its yield and phase to the step.
#pragma once

#include "orvane/engine/step_context.h"

namespace orvane {

// Builds and uploads the LossUniforms block, clears the step's gradient buffers, rasterises into
// renderedImageBuffer and leaves the loss in lossAccumulatorBuffer and its image gradient in
// imageGradientBuffer (L1 in the forward command, or the SSIM chain and/or fused kernel).
void runRasterAndLoss(TrainStepContext& step);

// Backward rasterisation into visibleGradientBuffer: tiled unless ORVANE_RASTER_BWD_TILED is "0".
void runBackward(TrainStepContext& step);

// Projection backward, refinement statistics and the three Adam updates (and the mean noise) in
// one command; adds 1 to the step counters.
void runProjectBackwardStatsAdam(TrainStepContext& step);

}  // namespace orvane
