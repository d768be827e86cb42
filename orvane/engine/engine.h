// What the training driver asks of a GPU engine. GpuContext is the real one; tests of the driver
// hand it a fake.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"

namespace orvane {

struct TrainStepResult {
  float loss = 0;
  std::uint32_t visible = 0;
};

struct RenderStats {
  std::uint32_t projectedSplats = 0;
  std::uint64_t tileIntersections = 0;
  std::uint32_t activeTiles = 0;
  std::uint32_t nonzeroPixels = 0;
  float maxAlpha = 0;
  float maxRgb = 0;
  float xRange[2] = {0, 0};
  float yRange[2] = {0, 0};
  float depthRange[2] = {0, 0};
  float extentMin = 0;
  float extentMedian = 0;
  float extentMax = 0;
};

class TrainingEngine {
 public:
  virtual ~TrainingEngine() = default;

  virtual bool available() const = 0;
  // One optimisation step against one target image; the updated parameters stay with the engine.
  virtual TrainStepResult trainStep(SplatData& splats, const Image& target, const Camera& camera,
                                    const TrainConfig& train, const ModelConfig& model,
                                    std::uint32_t iteration) = 0;
  // W x H packed RGBA8 pixels of the host model, independent of the training state.
  virtual std::vector<std::uint32_t> render(const SplatData& splats, const Camera& camera,
                                            std::uint32_t width, std::uint32_t height,
                                            Vec3 background) = 0;
  virtual RenderStats lastRenderStats() const = 0;
  // Copies the engine's newer parameters and refinement statistics into `splats`.
  virtual void syncTrainingState(SplatData& splats) = 0;
  // After a refinement that reshaped the splat set: take the host model again, restart Adam.
  virtual void remapOptimizerState(const std::vector<std::uint32_t>& rowRemap,
                                   std::uint32_t countBefore, std::uint32_t shDegree) = 0;
  // After a host change that kept the shape (a refinement that only decayed the scales): the next
  // step uploads the host parameters and keeps the optimizer moments.
  virtual void uploadParametersKeepingMoments() = 0;
};

}  // namespace orvane
