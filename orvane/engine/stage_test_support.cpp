/*
 * Builds a small random scene from a seed, runs the reference step over it and loads the outcome
 * into the engine's buffers, so that a stage can run without the ones before it. makeStageScene
 * has to come first: uploadStageInputs flattens its sorted records and tile lists into GPU
 * buffers, and stageContext copies its uniforms. readSlot then brings a buffer back to the host
 * for comparison.
 */
#include "orvane/engine/stage_test_support.h"

#include <cmath>
#include <random>

#include "orvane/engine/loss_uniforms.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {
namespace {

// The inverse of the sigmoid, so `o` must lie strictly between 0 and 1; 0.5 gives 0. The scene
// passes values from 0.25 to 0.70.
double logitOf(double o) { return std::log(o / (1 - o)); }

}  // namespace

GpuContext& stageEngine() {
  // Allocated once and not deleted, so no destructor runs at process exit, when the driver's own
  // statics may already be gone.
  static GpuContext* context = new GpuContext(ORVANE_KERNEL_FILE);
  return *context;
}

StageScene makeStageScene(const SceneOptions& o) {
  // One generator feeds the parameters and then the target image, so a draw added or moved changes
  // everything drawn after it.
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> u(0, 1);
  StageScene s;
  s.splats.shDegree = o.degree;
  const std::uint32_t coeffs = (o.degree + 1) * (o.degree + 1);
  for (std::uint32_t i = 0; i < o.splats; ++i) {
    // Braced initializers are evaluated left to right, which fixes the order of the draws. The
    // last three values are logarithms, of numbers in 0.06 to 0.16, 0.04 to 0.14 and 0.05 to 0.15.
    const float p[10] = {float(0.6 * (u(rng) - 0.5)), float(0.5 * (u(rng) - 0.5)), float(1.5 + u(rng)),
                         1.0f, float(0.4 * (u(rng) - 0.5)), float(0.4 * (u(rng) - 0.5)),
                         float(0.4 * (u(rng) - 0.5)), float(std::log(0.06 + 0.1 * u(rng))),
                         float(std::log(0.04 + 0.1 * u(rng))), float(std::log(0.05 + 0.1 * u(rng)))};
    s.splats.transforms.insert(s.splats.transforms.end(), p, p + 10);
    for (int c = 0; c < 3; ++c) s.splats.sh.push_back(float((0.2 + 0.6 * u(rng) - 0.5) / 0.28209479177387814));
    // Starts at 3 because the line above has pushed the first three values. Degree 3 gives 16
    // coefficients and 48 floats per splat; degree 0 adds nothing here.
    for (std::uint32_t k = 3; k < 3 * coeffs; ++k) s.splats.sh.push_back(float(0.2 * (u(rng) - 0.5)));
    s.splats.opacity.push_back(float(logitOf(0.25 + 0.45 * u(rng))));
  }
  // Copied from the stored floats, not from the double draws, so the reference and the GPU start
  // from the same rounded numbers.
  s.model.shDegree = o.degree;
  s.model.transforms.assign(s.splats.transforms.begin(), s.splats.transforms.end());
  s.model.sh.assign(s.splats.sh.begin(), s.splats.sh.end());
  s.model.opacity.assign(s.splats.opacity.begin(), s.splats.opacity.end());

  s.target.width = o.width;
  s.target.height = o.height;
  s.target.hasAlpha = o.alphaTarget;
  s.target.alphaMode = o.alphaMode;
  s.target.rgba.resize(std::size_t(o.width) * o.height * 4);
  // An opaque target takes 255 for alpha without a draw, so the same seed gives other colours from
  // the second pixel on than it does with alphaTarget.
  for (std::size_t i = 0; i < s.target.rgba.size(); ++i)
    s.target.rgba[i] = (i % 4 == 3 && !o.alphaTarget) ? 255 : std::uint8_t(rng() % 256);

  s.train.ssimWeight = o.ssimWeight;
  s.train.backgroundColor[0] = 0.2f, s.train.backgroundColor[1] = 0.3f, s.train.backgroundColor[2] = 0.1f;
  s.train.meanNoiseWeight = 0;
  s.modelConfig.shDegree = o.degree;

  StepUniforms& un = s.uniforms;
  const float q[4] = {0.99f, 0.05f, -0.08f, 0.02f};
  for (int i = 0; i < 4; ++i) un.worldToCamera[i] = q[i];
  un.cameraPosition[0] = 0.05f, un.cameraPosition[1] = -0.02f, un.cameraPosition[2] = -0.1f;
  un.focalX = un.focalY = 30.0f;
  un.principalX = float(o.width) / 2, un.principalY = float(o.height) / 2;
  un.width = o.width, un.height = o.height;
  un.shDegree = o.degree;
  un.shCoeffCount = coeffs;
  un.splatCount = o.splats;
  un.mipMode = o.mip ? 1u : 0u;
  for (int i = 0; i < 3; ++i) un.background[i] = s.train.backgroundColor[i];
  // The view and the loss settings are derived from the uniforms, target and train settings filled
  // above, and the reference step needs both.
  s.view = reference::viewFromUniforms(un);
  s.lossSettings = reference::lossSettingsFromUniforms(makeLossUniforms(s.target, s.train));
  s.step = reference::stepWithGradients(s.model, s.view, s.target.rgba, s.lossSettings);
  // Known only once the reference step has run, so this field is filled last.
  un.visibleCount = std::uint32_t(s.step.sorted.size());
  return s;
}

void uploadStageInputs(GpuContext::Impl& e, const StageScene& s) {
  const compute::Context& c = e.context();
  auto upload = [&](BufferSlot& slot, const auto& values) {
    uploadBuffer(c, slot, values.data(), values.size() * sizeof(values[0]));
  };
  auto zeros = [&](BufferSlot& slot, std::size_t bytes) {
    compute::fillBytes(c, ensureBuffer(c, slot, bytes), 0);
  };
  upload(e.transformsBuffer, s.splats.transforms);
  upload(e.shBuffer, s.splats.sh);
  upload(e.opacityBuffer, s.splats.opacity);
  // The factor 4 is the size of a float: each moment buffer matches its parameter buffer, and each
  // statistic has one float per opacity.
  for (BufferSlot* m : {&e.transformsMoment1, &e.transformsMoment2}) zeros(*m, s.splats.transforms.size() * 4);
  for (BufferSlot* m : {&e.shMoment1, &e.shMoment2}) zeros(*m, s.splats.sh.size() * 4);
  for (BufferSlot* m : {&e.opacityMoment1, &e.opacityMoment2}) zeros(*m, s.splats.opacity.size() * 4);
  for (BufferSlot& stat : e.refineStatBuffers) zeros(stat, s.splats.opacity.size() * 4);
  // Zero step counts belong with the zeroed moments, as in an optimizer that has not stepped yet.
  e.transformSteps = e.shSteps = e.opacitySteps = 0;
  e.sceneScale = 0;
  e.sceneScaleCount = 0;

  std::vector<ProjectedSplatGpu> records;
  for (const reference::Projected& p : s.step.sorted) records.push_back(reference::toGpu(p));
  upload(e.projectedBuffer, records);
  // Joins the tile lists into one array, with a half-open range for each. Lists of 2, 0 and 3
  // entries give {0, 2}, {2, 2} and {2, 5}, so an empty tile still has its range.
  std::vector<std::uint32_t> entries;
  std::vector<TileRange> ranges;
  for (const auto& list : s.step.lists) {
    ranges.push_back({std::uint32_t(entries.size()), std::uint32_t(entries.size() + list.size())});
    entries.insert(entries.end(), list.begin(), list.end());
  }
  upload(e.tileEntryBuffer, entries);
  upload(e.tileRangeBuffer, ranges);
  upload(e.targetImageBuffer, s.target.rgba);
  uploadBuffer(c, e.uniformsBuffer, &s.uniforms, sizeof s.uniforms);
}

TrainStepContext stageContext(GpuContext::Impl& engine, StageScene& s, StepProfiler& profiler) {
  // The initializers follow the member order of TrainStepContext, with 0 as the iteration. The
  // result keeps references to the engine and the scene, so both must outlive it too.
  TrainStepContext step{engine, s.splats, s.target, s.camera, s.train, s.modelConfig, 0, profiler};
  step.uniforms = s.uniforms;
  step.splatCount = std::uint32_t(s.splats.count());
  // The count comes from the reference, in place of a projection run.
  step.visible = s.uniforms.visibleCount;
  return step;
}

template <typename T>
std::vector<T> readSlot(GpuContext::Impl& engine, const BufferSlot& slot, std::size_t count) {
  std::vector<T> values(count);
  compute::readBuffer(engine.context(), slot.buffer, values);
  return values;
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here; a further type needs its own line.
template std::vector<float> readSlot<float>(GpuContext::Impl&, const BufferSlot&, std::size_t);
template std::vector<std::uint32_t> readSlot<std::uint32_t>(GpuContext::Impl&, const BufferSlot&, std::size_t);

}  // namespace orvane::testing
