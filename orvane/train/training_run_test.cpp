// A short seeded training run on the synthetic scene: the loss falls, the held-out view's PSNR
// clears a floor and clearly beats the CPU path's on the same data and steps, and the default
// refinement thresholds pick a reasonable share of the splats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orvane/data/image_io.h"
#include "orvane/engine/reference/reference.h"
#include "orvane/engine/gpu_context.h"
#include "orvane/engine/uniforms.h"
#include "orvane/testing/synthetic_dataset.h"
#include "orvane/train/cpu_step.h"
#include "orvane/train/metrics.h"

namespace orvane::testing {
namespace {

Camera cameraOfView(const synthetic::View& v, const synthetic::Options& o) {
  Camera c;
  c.fovX = 2 * std::atan(o.width / 2.0 / o.focal);
  c.fovY = 2 * std::atan(o.height / 2.0 / o.focal);
  c.position = {float(v.centre[0]), float(v.centre[1]), float(v.centre[2])};
  c.rotation[0] = float(v.qvec[0]);
  for (int i = 1; i < 4; ++i) c.rotation[i] = -float(v.qvec[i]);
  return c;
}

Image imageOfView(const synthetic::Scene& scene, std::size_t i) {
  const std::vector<std::uint8_t> rgb = synthetic::renderView(scene, i);
  Image image;
  image.width = scene.options.width;
  image.height = scene.options.height;
  for (std::size_t p = 0; p < rgb.size() / 3; ++p) {
    image.rgba.insert(image.rgba.end(), rgb.begin() + std::ptrdiff_t(3 * p), rgb.begin() + std::ptrdiff_t(3 * p + 3));
    image.rgba.push_back(255);
  }
  return image;
}

double psnrOf(const SplatData& splats, const Camera& camera, const Image& target, const TrainConfig& train,
              const ModelConfig& model) {
  reference::Model m;
  m.shDegree = splats.shDegree;
  m.transforms.assign(splats.transforms.begin(), splats.transforms.end());
  m.sh.assign(splats.sh.begin(), splats.sh.end());
  m.opacity.assign(splats.opacity.begin(), splats.opacity.end());
  const StepUniforms u = makeUniforms(splats, camera, target.width, target.height, train, model, 0);
  const reference::View view = reference::viewFromUniforms(u);
  const auto sorted = reference::depthSorted(reference::projectAll(m, view));
  const auto rendered = reference::composite(sorted, reference::tileLists(sorted, view.width, view.height), view);
  double se = 0;
  const std::size_t P = std::size_t(target.width) * target.height;
  for (std::size_t p = 0; p < P; ++p)
    for (int c = 0; c < 3; ++c) {
      const double d = std::clamp(rendered.rgba[p * 4 + c], 0.0, 1.0) - target.rgba[p * 4 + c] / 255.0;
      se += d * d;
    }
  return 10 * std::log10(1.0 / (se / double(3 * P)));
}

// The run's evaluation: the engine's 8-bit render of the host model against the held-out image.
double evaluationPsnr(GpuContext& engine, const SplatData& splats, const Camera& camera, const Image& target) {
  return computePsnr(engine.render(splats, camera, target.width, target.height, Vec3{0, 0, 0}), packedRgba(target));
}

TEST(TrainingRun, LossFallsAndHeldOutPsnrClearsTheFloor) {
  synthetic::Options o;
  o.views = 8, o.width = 96, o.height = 72, o.focal = 90, o.points = 1500;
  const synthetic::Scene scene = synthetic::makeScene(o);
  const std::size_t heldOut = 3;
  std::vector<Image> images;
  std::vector<Camera> cameras;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    images.push_back(imageOfView(scene, i));
    cameras.push_back(cameraOfView(scene.views[i], o));
  }

  SplatData splats;
  splats.shDegree = 1;
  for (const synthetic::Point& p : scene.points) {
    const float t[10] = {float(p.xyz[0]), float(p.xyz[1]), float(p.xyz[2]), 1, 0, 0, 0,
                         std::log(0.04f), std::log(0.04f), std::log(0.04f)};
    splats.transforms.insert(splats.transforms.end(), t, t + 10);
    for (int c = 0; c < 3; ++c) splats.sh.push_back((p.rgb[c] / 255.0f - 0.5f) / 0.2820948f);
    for (int k = 3; k < 12; ++k) splats.sh.push_back(0);
    splats.opacity.push_back(std::log(0.5f / 0.5f));
  }
  TrainConfig train;
  train.totalTrainIters = 300;
  train.meanNoiseWeight = 50;
  ModelConfig model;
  model.shDegree = 1;

  const SplatData initial = splats;
  GpuContext engine(ORVANE_KERNEL_FILE);
  std::vector<std::uint32_t> remap(splats.count());
  for (std::uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
  engine.remapOptimizerState(remap, std::uint32_t(splats.count()), splats.shDegree);

  const double psnrBefore = psnrOf(splats, cameras[heldOut], images[heldOut], train, model);
  double firstLoss = 0, lastLoss = 0;
  const std::uint32_t steps = 300, window = 14;
  auto trainingView = [&](std::uint32_t it) {
    std::size_t view = it % (scene.views.size() - 1);
    return view >= heldOut ? view + 1 : view;
  };
  for (std::uint32_t it = 0; it < steps; ++it) {
    const std::size_t view = trainingView(it);
    const TrainStepResult r = engine.trainStep(splats, images[view], cameras[view], train, model, it);
    ASSERT_TRUE(std::isfinite(r.loss));
    if (it < window) firstLoss += r.loss;
    if (it >= steps - window) lastLoss += r.loss;
  }
  engine.syncTrainingState(splats);
  const double psnrAfter = psnrOf(splats, cameras[heldOut], images[heldOut], train, model);

  // The CPU path (the approximate DC-colour fit of runs without a device) on the same start, views
  // and steps; both models are judged by the same held-out evaluation.
  SplatData cpuSplats = initial;
  for (std::uint32_t it = 0; it < steps; ++it) {
    const std::size_t view = trainingView(it);
    ASSERT_TRUE(std::isfinite(cpuTrainStep(cpuSplats, images[view], cameras[view], train.lrCoeffsDc).loss));
  }
  const double gpuEvaluation = evaluationPsnr(engine, splats, cameras[heldOut], images[heldOut]);
  const double cpuEvaluation = evaluationPsnr(engine, cpuSplats, cameras[heldOut], images[heldOut]);

  std::size_t byGradient = 0, bySize = 0;
  for (std::size_t i = 0; i < splats.count(); ++i) {
    if (splats.refineVisible[i] <= 0) continue;
    byGradient += splats.refineGrad[i] > train.growthGradThreshold;
    bySize += splats.refineScreenSize[i] > train.splitAtScreenSize;
  }
  std::printf("loss %.5f -> %.5f, held-out PSNR %.2f -> %.2f dB (evaluation %.2f dB, CPU path %.2f dB), "
              "above gradient threshold %.1f%%, above screen size %.1f%%\n", firstLoss / window,
              lastLoss / window, psnrBefore, psnrAfter, gpuEvaluation, cpuEvaluation,
              100.0 * byGradient / splats.count(), 100.0 * bySize / splats.count());
  EXPECT_LT(lastLoss, 0.7 * firstLoss);
  // The initial cloud renders at about 9 dB; 300 steps reach about 18. The floor of 15 dB leaves
  // room for float sums made in another order, and still fails a step that does not learn.
  EXPECT_GT(psnrAfter, 15.0);
  EXPECT_GT(psnrAfter, psnrBefore + 5.0);
  // The CPU path only refits the DC colours of the starting cloud, whose colours are already the
  // surface's, so it stays near the starting 9 dB; the GPU path moves, shapes and fades the splats.
  // 5 dB is a factor of about 3 in mean squared error.
  EXPECT_GT(gpuEvaluation, 15.0);
  EXPECT_GT(gpuEvaluation, cpuEvaluation + 5.0);
  // The default refinement thresholds pick a modest share of the splats, not all or none.
  EXPECT_GE(byGradient, splats.count() / 100);
  EXPECT_LE(byGradient, splats.count() / 5);
  EXPECT_LE(bySize, splats.count() / 5);
}

}  // namespace
}  // namespace orvane::testing
