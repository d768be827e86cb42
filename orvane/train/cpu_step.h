// The approximate training step of runs without a GPU: it fits only the DC colours of the splats
// whose centre falls on the image to the pixel under that centre. Meant for loader and export
// checks, not for real training.
#pragma once

#include "orvane/core/types.h"
#include "orvane/engine/engine.h"

namespace orvane {

TrainStepResult cpuTrainStep(SplatData& splats, const Image& target, const Camera& camera, double lrCoeffsDc);

}  // namespace orvane
