// The projection of a training step (only the splats in view, compacted through a counter) and the
// depth order of its records: a bitonic network on the GPU up to the switch's limit, else the host.
#pragma once

#include <cstdint>

#include "orvane/engine/gpu_records.h"
#include "orvane/engine/step_context.h"

namespace orvane {

// The depth order of the projected records: ascending depth, equal depths by splat index, a NaN
// depth after every number. A total order, so std::sort and the bitonic network agree on it.
bool projectedDepthLess(const ProjectedSplatGpu& a, const ProjectedSplatGpu& b);

// Projects the N splats into projectedBuffer and returns V = min(N, the visible counter); records
// 0 .. V-1 are the splats in view, in no particular order.
std::uint32_t runProjection(TrainStepContext& step);

// Sorts records 0 .. V-1 of projectedBuffer into depth order (step.visible must be set).
void sortProjected(TrainStepContext& step);

}  // namespace orvane
