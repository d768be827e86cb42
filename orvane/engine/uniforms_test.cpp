/*
 * Checks scheduledRate at its midpoint, at its ends and for inputs that switch the decay off, then
 * checks one makeUniforms block field by field against numbers that can be worked out by hand.
 */
#include "orvane/engine/uniforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace orvane {
namespace {

TEST(ScheduledRate, ExponentialDecayAndConstantCases) {
  // Half way the factor is (2e-7 / 2e-5)^0.5 = 0.1, which gives 2e-6.
  EXPECT_NEAR(scheduledRate(2e-5, 2e-7, 30000, 15000), 2e-6, 1e-12);
  EXPECT_FLOAT_EQ(scheduledRate(2e-5, 2e-7, 30000, 0), 2e-5f);
  EXPECT_FLOAT_EQ(scheduledRate(2e-5, 2e-7, 30000, 45000), 2e-7f);  // LOD stages keep the end rate
  // A zero end, start or total each returns the start rate unchanged.
  EXPECT_FLOAT_EQ(scheduledRate(2e-5, 0, 30000, 15000), 2e-5f);
  EXPECT_FLOAT_EQ(scheduledRate(0, 2e-7, 30000, 15000), 0.0f);
  EXPECT_FLOAT_EQ(scheduledRate(2e-5, 2e-7, 0, 15000), 2e-5f);
}

TEST(MakeUniforms, CameraImageAndSettings) {
  SplatData splats;
  splats.opacity.assign(5, 0.0f);
  // Degree 1 here against 3 in the model tells the two sources apart: shCoeffCount must be (1 +
  // 1)^2 = 4.
  splats.shDegree = 1;
  splats.renderMode = RenderMode::mip;
  Camera camera;
  camera.fovX = 2 * std::atan(0.5), camera.fovY = 2 * std::atan(0.25);
  camera.cx = 0.25f, camera.cy = 0.75f;
  camera.position = {1, 2, 3};
  camera.rotation[0] = 0.5f, camera.rotation[1] = 0.1f, camera.rotation[2] = 0.2f, camera.rotation[3] = 0.3f;
  TrainConfig train;
  train.backgroundColor[0] = 0.1f, train.backgroundColor[2] = 0.9f;
  ModelConfig model;
  model.shDegree = 3;
  const StepUniforms u = makeUniforms(splats, camera, 200, 100, train, model, 15000);
  EXPECT_FLOAT_EQ(u.worldToCamera[0], 0.5f);
  EXPECT_FLOAT_EQ(u.worldToCamera[1], -0.1f);
  EXPECT_FLOAT_EQ(u.worldToCamera[3], -0.3f);
  EXPECT_FLOAT_EQ(u.cameraPosition[2], 3.0f);
  EXPECT_FLOAT_EQ(u.focalX, 200.0f);  // (W/2) / tan(fovX/2) = 100 / 0.5
  EXPECT_FLOAT_EQ(u.focalY, 200.0f);  // 50 / 0.25
  EXPECT_FLOAT_EQ(u.principalX, 50.0f);
  EXPECT_FLOAT_EQ(u.principalY, 75.0f);
  EXPECT_EQ(u.width, 200u);
  EXPECT_EQ(u.shDegree, 3u);
  EXPECT_EQ(u.shCoeffCount, 4u);
  EXPECT_EQ(u.splatCount, 5u);
  EXPECT_EQ(u.iteration, 15000u);
  EXPECT_EQ(u.visibleCount, 0u);
  EXPECT_EQ(u.mipMode, 1u);
  EXPECT_NEAR(u.lrMean, 2e-6f, 1e-12);
  // These rates and the noise weight below are TrainConfig's defaults, so a change of the defaults
  // has to be followed here.
  EXPECT_FLOAT_EQ(u.lrScale, scheduledRate(0.007, 0.005, 30000, 15000));
  EXPECT_FLOAT_EQ(u.meanNoiseWeight, 50.0f);
  EXPECT_FLOAT_EQ(u.background[2], 0.9f);
  // Nothing in makeUniforms assigns this field or the two after it; they are zero from its initial
  // clear.
  EXPECT_EQ(u.reserved0, 0u);
  EXPECT_EQ(u.tilePairCapacity, 0u);
  EXPECT_EQ(u.sortCount, 0u);

  train.renderMode = RenderMode::defaultMode;  // the option overrides the model's mode
  EXPECT_EQ(makeUniforms(splats, camera, 200, 100, train, model, 0).mipMode, 0u);
}

}  // namespace
}  // namespace orvane
