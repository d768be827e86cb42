// Test scenes for the later stages of a training step: a small random model, its reference step
// in double precision, and the engine's buffers filled as the earlier stages would leave them
// (records sorted and binned by the reference), so each stage is compared with the reference on
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/engine/gpu_context.h"
#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/reference/reference.h"
#include "orvane/engine/step_context.h"

namespace orvane::testing {

struct StageScene {
  SplatData splats;          // float parameters
  reference::Model model;    // the same values in double
  reference::View view;
  Image target;
  Camera camera;             // unused by the later stages
  TrainConfig train;
  ModelConfig modelConfig;
  StepUniforms uniforms{};
  reference::LossSettings lossSettings;
  reference::StepResult step;  // the reference's whole step
};

struct SceneOptions {
  unsigned seed = 1;
  std::uint32_t degree = 3;
  std::uint32_t splats = 6;
  std::uint32_t width = 24, height = 20;
  float ssimWeight = 0;
  bool alphaTarget = false;
  AlphaMode alphaMode = AlphaMode::masked;
  bool mip = false;
};

StageScene makeStageScene(const SceneOptions& options);

// One engine per test process: PoCL compiles the kernel source once.
GpuContext& stageEngine();

// Uploads parameters, zero moments and statistics, the sorted records, the tile lists, the target
// and the uniforms, as the state, projection, sort and binning stages leave them.
void uploadStageInputs(GpuContext::Impl& engine, const StageScene& scene);

// A step context over the scene; `profiler` must outlive it.
TrainStepContext stageContext(GpuContext::Impl& engine, StageScene& scene, StepProfiler& profiler);

template <typename T>
std::vector<T> readSlot(GpuContext::Impl& engine, const BufferSlot& slot, std::size_t count);

}  // namespace orvane::testing
