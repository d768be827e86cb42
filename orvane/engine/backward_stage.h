// The backward rasterisation of a training step: one command, then its yield and profiling phase.
#pragma once

#include "orvane/engine/step_context.h"

namespace orvane {

// Backward rasterisation into visibleGradientBuffer: tiled unless ORVANE_RASTER_BWD_TILED is "0".
void runBackward(TrainStepContext& step);

}  // namespace orvane
