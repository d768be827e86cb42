// Run with OCL_ICD_VENDORS pointing at an empty folder: the machine has no OpenCL device.
#include <gtest/gtest.h>

#include "orvane/engine/gpu_context.h"

namespace orvane {
namespace {

TEST(NoDevice, EngineExistsButIsUnavailable) {
  // No device is not an error, even with a kernel source that does not exist.
  GpuContext context("/nonexistent/OrvaneKernels.cl");
  EXPECT_FALSE(context.available());
  SplatData splats;
  splats.opacity = {0};
  for (auto call : {+[](GpuContext& c, SplatData& s) {
                      c.trainStep(s, Image{}, Camera{}, TrainConfig{}, ModelConfig{}, 0);
                    },
                    +[](GpuContext& c, SplatData& s) { c.render(s, Camera{}, 2, 2, Vec3{}); }}) {
    try {
      call(context, splats);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "OpenCL is not available");
    }
  }
  context.syncTrainingState(splats);  // nothing to do, no throw
  EXPECT_EQ(splats.opacity[0], 0.0f);
  EXPECT_EQ(context.lastRenderStats().projectedSplats, 0u);
}

}  // namespace
}  // namespace orvane
