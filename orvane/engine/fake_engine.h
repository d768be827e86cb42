// A TrainingEngine for tests of the driver: records every call in order and answers from fields
// the test sets.
#pragma once

#include <string>
#include <vector>

#include "orvane/engine/engine.h"

namespace orvane {

class FakeEngine : public TrainingEngine {
 public:
  // "available", "trainStep 7", "render", "lastRenderStats", "sync", "remap 12 3",
  // "uploadKeepingMoments"; trainStep and remap carry their iteration and counts.
  mutable std::vector<std::string> calls;  // const members record too
  bool isAvailable = true;
  TrainStepResult stepResult{0.5f, 1};
  RenderStats stats;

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

 private:
  void note(std::string call) const;
};

}  // namespace orvane
