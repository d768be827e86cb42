// One real training step with the engine's own profiling on: the step's phases as ORVANE_PROFILE
// reports them, read back from the summary the step writes to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/engine/gpu_context.h"

namespace orvane::bench {

using Phases = std::vector<std::pair<std::string, double>>;  // name, milliseconds, in stage order

struct ProfiledStep {
  TrainStepResult result;
  double wallMs = 0;  // the whole trainStep call
  Phases phases;
};

// Turns profiling on with one summary per step. Call before the process's first training step.
void enableStepProfiling();

ProfiledStep profiledTrainStep(GpuContext& engine, SplatData& splats, const Image& target,
                               const Camera& camera, const TrainConfig& train,
                               const ModelConfig& model, std::uint32_t iteration);

// The "  phases:" line of a summary: (name, average) for every "name_avg=X ms[min,max]" entry.
Phases parsePhaseLine(const std::string& summary);

}  // namespace orvane::bench
