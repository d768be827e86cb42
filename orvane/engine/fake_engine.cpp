/*
 * Each override adds one label to the shared call list through note() and does no engine work:
 * splats and images go unread and unchanged. Results come from the public fields, except that
 * render makes a zeroed image of the requested size. Even the const queries are recorded, so they
 * show up in an expected sequence too.
 */
#include "orvane/engine/fake_engine.h"

namespace orvane {

void FakeEngine::note(std::string call) const {
  calls.push_back(std::move(call));
}

bool FakeEngine::available() const {
  note("available");
  return isAvailable;
}

TrainStepResult FakeEngine::trainStep(SplatData&, const Image&, const Camera&, const TrainConfig&,
                                      const ModelConfig&, std::uint32_t iteration) {
  note("trainStep " + std::to_string(iteration));
  return stepResult;
}

std::vector<std::uint32_t> FakeEngine::render(const SplatData&, const Camera&, std::uint32_t width,
                                              std::uint32_t height, Vec3) {
  note("render");
  return std::vector<std::uint32_t>(std::size_t(width) * height, 0);
}

RenderStats FakeEngine::lastRenderStats() const {
  note("lastRenderStats");
  return stats;
}

void FakeEngine::syncTrainingState(SplatData&) { note("sync"); }

void FakeEngine::remapOptimizerState(const std::vector<std::uint32_t>& rowRemap,
                                     std::uint32_t countBefore, std::uint32_t) {
  // The length of the remap comes first, then the count before it.
  note("remap " + std::to_string(rowRemap.size()) + " " + std::to_string(countBefore));
}

void FakeEngine::uploadParametersKeepingMoments() { note("uploadKeepingMoments"); }

}  // namespace orvane
