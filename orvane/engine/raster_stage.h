// The forward rasterisation and the image loss of a training step: one command, then its yield and
// profiling phase.
#pragma once

#include "orvane/engine/step_context.h"

namespace orvane {

// Builds and uploads the LossUniforms block, clears the step's gradient buffers, rasterises into
// renderedImageBuffer and leaves the loss in lossAccumulatorBuffer and its image gradient in
// imageGradientBuffer (L1 in the forward command, or the SSIM chain and/or fused kernel).
void runRasterAndLoss(TrainStepContext& step);

}  // namespace orvane
