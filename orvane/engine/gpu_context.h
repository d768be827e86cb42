// The trainer's GPU engine: OpenCL context and queue, the kernel program compiled at start-up, one
// kernel object per function of the kernel set, and the persistent buffers of training.
#pragma once

#include <filesystem>
#include <memory>

#include "orvane/engine/engine.h"

namespace orvane {

class GpuContext final : public TrainingEngine {
 public:
  struct Impl;

  // Builds the engine from the kernel source file. Without an OpenCL device it returns normally
  // and the engine is unavailable. Throws std::runtime_error with the texts of the failure table.
  explicit GpuContext(const std::filesystem::path& kernelSource);
  ~GpuContext() override;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  bool available() const override;
  TrainStepResult trainStep(SplatData& splats, const Image& target, const Camera& camera,
                            const TrainConfig& train, const ModelConfig& model,
                            std::uint32_t iteration) override;
  std::vector<std::uint32_t> render(const SplatData& splats, const Camera& camera,
                                    std::uint32_t width, std::uint32_t height,
                                    Vec3 background) override;
  RenderStats lastRenderStats() const override;
  void syncTrainingState(SplatData& splats) override;
  void remapOptimizerState(const std::vector<std::uint32_t>& rowRemap, std::uint32_t countBefore,
                           std::uint32_t shDegree) override;
  void uploadParametersKeepingMoments() override;

  // The engine's state, for the stage code of this library and its tests.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
