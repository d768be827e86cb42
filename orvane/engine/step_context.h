// Everything one training step hands from stage to stage. The step builds it once; each stage
// reads what it needs and records what it did in the profiler.
#pragma once

#include <cstdint>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/gpu_records.h"
#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/profiling.h"

namespace orvane {

struct TrainStepContext {
  GpuContext::Impl& engine;
  SplatData& splats;
  const Image& target;
  const Camera& camera;
  const TrainConfig& train;
  const ModelConfig& model;
  std::uint32_t iteration = 0;
  StepProfiler& profiler;
  StepUniforms uniforms{};       // the host copy of uniformsBuffer; stages rewrite it when they change it
  std::uint32_t splatCount = 0;  // N
  std::uint32_t visible = 0;     // V, once the projection has run
};

// Writes the whole 144-byte block into uniformsBuffer.
void writeStepUniforms(GpuContext::Impl& engine, const StepUniforms& uniforms);

// The state stage: uploads the host parameters and statistics only when the flags ask for it, and
// clears the optimizer state after a change of shape or a remap.
void prepareTrainingState(GpuContext::Impl& engine, SplatData& splats);

// The smallest power of two >= n (1 for n < 2).
std::uint64_t nextPowerOfTwo(std::uint64_t n);

}  // namespace orvane
