// The training step's own rules: its early ends and the state handshake between the host model and
// the engine's GPU copy. Steps here see no splat, so they end after the projection and need no
// later stage.
#include <gtest/gtest.h>

#include <vector>

#include "orvane/engine/metal_context.h"
#include "orvane/engine/metal_context_impl.h"
#include "orvane/engine/projection_test_support.h"
#include "orvane/engine/stage_support.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

using testing::StageHarness;

// Every splat behind the camera: the step uploads, projects, finds nothing in view and ends.
SplatData behindTheCamera(std::uint32_t count, std::uint32_t degree) {
  SplatData splats = testing::randomModel(count, degree, 5);
  for (std::uint32_t i = 0; i < count; ++i) splats.transforms[i * 10 + 2] = -1.0f - float(i);
  return splats;
}

std::vector<float> readFloats(MetalContext::Impl& s, const BufferSlot& slot, std::size_t count) {
  std::vector<float> values(count);
  compute::readBuffer(s.context(), slot.buffer, values);
  return values;
}

void fillGarbage(MetalContext::Impl& s, BufferSlot& slot) {
  compute::fillFloat(s.context(), slot.buffer, -7.5f);
}

struct Fixture {
  MetalContext engine{ORVANE_KERNEL_FILE};
  StageHarness h{64, 48};
  TrainStepResult step(SplatData& splats) {
    return engine.trainStep(splats, h.target, h.camera, h.train, h.model, 3);
  }
};

TEST(TrainStep, EarlyEnds) {
  Fixture f;
  SplatData empty;
  const TrainStepResult none = f.step(empty);
  EXPECT_EQ(none.loss, 0.0f);
  EXPECT_EQ(none.visible, 0u);
  EXPECT_TRUE(f.engine.impl().parametersDirty);  // nothing was uploaded
  EXPECT_EQ(f.engine.impl().transformsBuffer.capacity, 0u);

  SplatData splats = behindTheCamera(10, 1);
  f.h.target.rgba.pop_back();
  try {
    f.step(splats);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Training target image has invalid RGBA storage");
  }
  f.h.target.rgba.push_back(0);

  const TrainStepResult result = f.step(splats);
  EXPECT_EQ(result.loss, 0.0f);
  EXPECT_EQ(result.visible, 0u);
  // Uploaded, but nothing updated: the host copy is still the current one.
  MetalContext::Impl& s = f.engine.impl();
  EXPECT_FALSE(s.parametersDirty);
  EXPECT_FALSE(s.parametersOnGpuNewer);
  EXPECT_FALSE(s.statsOnGpuNewer);
  EXPECT_EQ(s.cachedSplatCount, 10u);
  EXPECT_EQ(s.cachedShDegree, 1u);
  EXPECT_EQ(readFloats(s, s.transformsBuffer, splats.transforms.size()), splats.transforms);
  EXPECT_EQ(splats.refineGrad.size(), 10u);  // made whole before the statistics were uploaded
}

TEST(TrainStep, UploadsOnlyWhenTheFlagsAsk) {
  Fixture f;
  MetalContext::Impl& s = f.engine.impl();
  SplatData splats = behindTheCamera(10, 1);
  f.step(splats);
  EXPECT_EQ(readFloats(s, s.transformsMoment1, 100), std::vector<float>(100, 0.0f));

  // The GPU's parameters and Adam's moments as a finished step would leave them.
  fillGarbage(s, s.transformsBuffer);
  fillGarbage(s, s.transformsMoment1);
  s.parametersOnGpuNewer = true;
  s.transformSteps = 4;

  // A host change that keeps the shape is not seen.
  splats.transforms[0] += 1.0f;
  f.step(splats);
  EXPECT_EQ(readFloats(s, s.transformsBuffer, 100), std::vector<float>(100, -7.5f));
  EXPECT_EQ(readFloats(s, s.transformsMoment1, 100), std::vector<float>(100, -7.5f));
  EXPECT_EQ(s.transformSteps, 4u);

  // After uploadParametersKeepingMoments it is, and the moments stay.
  f.engine.uploadParametersKeepingMoments();
  f.step(splats);
  EXPECT_EQ(readFloats(s, s.transformsBuffer, 100), splats.transforms);
  EXPECT_EQ(readFloats(s, s.transformsMoment1, 100), std::vector<float>(100, -7.5f));
  EXPECT_EQ(s.transformSteps, 4u);

  // A new SH degree at the same count is a change of shape: everything again, moments cleared.
  setShDegree(splats, 2);
  fillGarbage(s, s.transformsBuffer);
  f.step(splats);
  EXPECT_EQ(s.cachedShDegree, 2u);
  EXPECT_EQ(readFloats(s, s.transformsBuffer, 100), splats.transforms);
  EXPECT_EQ(readFloats(s, s.shBuffer, splats.sh.size()), splats.sh);
  EXPECT_EQ(readFloats(s, s.transformsMoment1, 100), std::vector<float>(100, 0.0f));
  EXPECT_EQ(s.transformSteps, 0u);

  // After a remap the same.
  fillGarbage(s, s.transformsMoment1);
  s.transformSteps = 9;
  f.engine.remapOptimizerState({0, 1, 2}, 10, 2);
  f.step(splats);
  EXPECT_EQ(readFloats(s, s.transformsMoment1, 100), std::vector<float>(100, 0.0f));
  EXPECT_EQ(s.transformSteps, 0u);
}

TEST(TrainStep, StatisticsUploadAfterSync) {
  Fixture f;
  MetalContext::Impl& s = f.engine.impl();
  SplatData splats = behindTheCamera(4, 0);
  f.step(splats);
  // Statistics the GPU gathered; the host reads them back, resets them, and the next step uploads.
  compute::fillFloat(s.context(), s.refineStatBuffers[1].buffer, 3.0f);
  s.statsOnGpuNewer = true;
  f.engine.syncTrainingState(splats);
  EXPECT_EQ(splats.refineVisible, std::vector<float>(4, 3.0f));
  splats.refineVisible.assign(4, 0.0f);
  f.step(splats);
  EXPECT_EQ(readFloats(s, s.refineStatBuffers[1], 4), std::vector<float>(4, 0.0f));
}

std::vector<std::uint32_t> gPauses;

TEST(TrainStep, YieldsAfterEachCommand) {
  Fixture f;
  setYieldSleeperForTesting([](std::uint32_t ms) { gPauses.push_back(ms); });
  SplatData splats = behindTheCamera(4, 0);
  f.h.train.metalYieldMs = 7;
  f.step(splats);  // one command: the projection
  EXPECT_EQ(gPauses, std::vector<std::uint32_t>{7});
  f.h.train.metalYieldMs = 0;
  f.step(splats);
  EXPECT_EQ(gPauses, std::vector<std::uint32_t>{7});
  setYieldSleeperForTesting(nullptr);
}

}  // namespace
}  // namespace orvane
