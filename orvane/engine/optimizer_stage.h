// The last command of a training step: projection backward, refinement statistics and the
// optimizer update. It leaves its yield and profiling phase to the step.
#pragma once

#include "orvane/engine/step_context.h"

namespace orvane {

// Projection backward, refinement statistics and the three Adam updates (and the mean noise) in
// one command; adds 1 to the step counters.
void runProjectBackwardStatsAdam(TrainStepContext& step);

}  // namespace orvane
