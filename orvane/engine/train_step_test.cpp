// Whole training steps on the engine: gradients of the full GPU pipeline against central
// differences of the double-precision reference, the state handshake, and a short training run on
// the synthetic scene.
#include <gtest/gtest.h>

#include <cmath>

#include "orvane/engine/stage_test_support.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {
namespace {

// The camera whose uniforms are the scene's.
Camera cameraOf(const StageScene& s) {
  Camera c;
  // Inverts the focal = (size / 2) / tan(fov / 2) of makeUniforms, so the camera leads back to the
  // scene's focal lengths up to rounding.
  c.fovX = 2 * std::atan(s.uniforms.width / 2.0 / s.uniforms.focalX);
  c.fovY = 2 * std::atan(s.uniforms.height / 2.0 / s.uniforms.focalY);
  c.position = {s.uniforms.cameraPosition[0], s.uniforms.cameraPosition[1], s.uniforms.cameraPosition[2]};
  c.rotation[0] = s.uniforms.worldToCamera[0];
  // The uniforms hold the conjugate of the camera's quaternion; negating the vector part once more
  // restores it.
  for (int i = 1; i < 4; ++i) c.rotation[i] = -s.uniforms.worldToCamera[i];
  return c;
}

// The engine keeps its own copy of a model of unchanged shape; a remap makes it take the host's.
void takeNewModel(GpuContext& engine, const SplatData& splats) {
  // An identity map with one entry for each splat. An empty map would not do, since it leaves the
  // engine's state as it is.
  std::vector<std::uint32_t> remap(splats.count());
  for (std::uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
  engine.remapOptimizerState(remap, std::uint32_t(splats.count()), splats.shDegree);
}

// Must run before makeUniforms copies the rates. The end rates can stay, because scheduledRate
// returns its start value when that is 0.
void freezeRates(TrainConfig& t) {
  t.lrMean = t.lrScale = t.lrRotation = t.lrCoeffsDc = t.lrOpacity = 0;
  t.meanNoiseWeight = 0;
}

TEST(TrainStep, WholeStepGradientsMatchCentralDifferencesOfTheReference) {
  GpuContext& engine = stageEngine();
  // Weight 0 leaves only L1 in the loss and 0.2 brings in SSIM; the seeds become 51 and 53.
  for (float ssim : {0.0f, 0.2f}) {
    SceneOptions o;
    o.seed = 51 + unsigned(ssim * 10), o.ssimWeight = ssim, o.degree = 2, o.width = 32, o.height = 26;
    StageScene s = makeStageScene(o);
    freezeRates(s.train);
    const Camera camera = cameraOf(s);
    // The reference takes its view from these uniforms, so it works with the f32 camera values
    // that makeUniforms stores.
    const StepUniforms u = makeUniforms(s.splats, camera, o.width, o.height, s.train, s.modelConfig, 0);
    const reference::View view = reference::viewFromUniforms(u);
    const reference::StepResult ref = reference::stepWithGradients(s.model, view, s.target.rgba, s.lossSettings);
    ASSERT_GE(ref.sorted.size(), 4u);

    // Needed in each round: the engine is shared, and for a scene of the same shape it would go on
    // with the copy it already holds.
    takeNewModel(engine, s.splats);
    const TrainStepResult result = engine.trainStep(s.splats, s.target, camera, s.train, s.modelConfig, 0);
    EXPECT_EQ(result.visible, ref.sorted.size());
    EXPECT_NEAR(result.loss, ref.loss, 1e-5 * ref.loss);

    GpuContext::Impl& e = engine.impl();
    // The member pointer lets the same array be reached in the model and in its shifted copies;
    // element i of the array must match element i of the gradient slot.
    struct Group {
      const char* name;
      std::vector<double> reference::Model::*array;
      const BufferSlot* gradient;
    };
    const Group groups[] = {{"transforms", &reference::Model::transforms, &e.transformsGradient},
                            {"sh", &reference::Model::sh, &e.shGradient},
                            {"opacity", &reference::Model::opacity, &e.opacityGradient}};
    // So small a step works because the reference computes in double; in f32, rounding would swamp
    // the difference of the two losses.
    const double h = 1e-6;
    for (const Group& g : groups) {
      const std::size_t count = (s.model.*g.array).size();
      const auto gpu = readSlot<float>(e, *g.gradient, count);
      std::vector<double> numeric(count);
      double largest = 0;
      for (std::size_t i = 0; i < count; ++i) {
        reference::Model plus = s.model, minus = s.model;
        (plus.*g.array)[i] += h;
        (minus.*g.array)[i] -= h;
        // The slope (L(x + h) - L(x - h)) / 2h takes two full loss evaluations for each parameter
        // element, so larger scenes or images make this test slow quickly.
        numeric[i] = (reference::stepLoss(plus, view, s.target.rgba, s.lossSettings) -
                      reference::stepLoss(minus, view, s.target.rgba, s.lossSettings)) / (2 * h);
        // The group's largest slope sets the absolute part of the tolerance; entries near zero
        // would fail a purely relative one.
        largest = std::max(largest, std::fabs(numeric[i]));
      }
      // Without this, a group whose slopes are all zero would pass against an empty gradient
      // buffer.
      ASSERT_GT(largest, 0.0) << g.name;
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_NEAR(gpu[i], numeric[i], 2e-3 * largest + 2e-3 * std::fabs(numeric[i]))
            << "ssim " << ssim << " " << g.name << "[" << i << "]";
    }
  }
}

// Each check reads state left by the calls before it, so the order of steps, syncs and remaps
// matters.
TEST(TrainStep, HandshakeSyncRemapAndBiasCorrectionAfterReset) {
  GpuContext& engine = stageEngine();
  GpuContext::Impl& e = engine.impl();
  SceneOptions o;
  o.seed = 61, o.ssimWeight = 0.2f;
  StageScene s = makeStageScene(o);
  s.train.meanNoiseWeight = 0;
  const Camera camera = cameraOf(s);
  const SplatData before = s.splats;
  takeNewModel(engine, s.splats);
  engine.trainStep(s.splats, s.target, camera, s.train, s.modelConfig, 0);
  EXPECT_EQ(s.splats.transforms, before.transforms);  // the host copy is untouched by a step
  engine.trainStep(s.splats, s.target, camera, s.train, s.modelConfig, 1);
  EXPECT_EQ(e.transformSteps, 2u);

  engine.syncTrainingState(s.splats);
  EXPECT_NE(s.splats.opacity, before.opacity);
  // Both steps used the same camera, so a splat is expected to be counted in both or in neither.
  for (float v : s.splats.refineVisible) EXPECT_TRUE(v == 0 || v == 2);
  SplatData synced = s.splats;
  s.splats.opacity[0] = 123;  // a second sync copies nothing
  engine.syncTrainingState(s.splats);
  EXPECT_EQ(s.splats.opacity[0], 123);
  // The remap below makes the engine take the host's arrays, so the marker 123 has to go first.
  s.splats.opacity = synced.opacity;

  // An empty map asks for no remap, so neither flag may be raised.
  engine.remapOptimizerState({}, std::uint32_t(s.splats.count()), s.splats.shDegree);
  EXPECT_FALSE(e.parametersDirty);
  EXPECT_FALSE(e.optimizerResetPending);

  std::vector<std::uint32_t> remap(s.splats.count());
  for (std::uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
  engine.remapOptimizerState(remap, std::uint32_t(s.splats.count()), s.splats.shDegree);
  engine.trainStep(s.splats, s.target, camera, s.train, s.modelConfig, 2);
  EXPECT_EQ(e.transformSteps, 1u);  // bias corrections of t = 1
  EXPECT_EQ(e.shSteps, 1u);
  EXPECT_EQ(e.opacitySteps, 1u);
  const auto m1 = readSlot<float>(e, e.opacityMoment1, s.splats.count());
  const auto g = readSlot<float>(e, e.opacityGradient, s.splats.count());
  // From a cleared moment, one Adam step leaves 0.9 * 0 + 0.1 * g; anything kept from the first
  // two steps would show here.
  for (std::size_t i = 0; i < m1.size(); ++i) EXPECT_NEAR(m1[i], 0.1f * g[i], 1e-7f + 1e-6f * std::fabs(g[i]));
}

}  // namespace
}  // namespace orvane::testing
