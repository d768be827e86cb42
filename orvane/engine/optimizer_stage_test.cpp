// The last command of a step against the reference: projection backward from the reference's
// record gradients, the refinement statistics and Adam (with the noise), element by element; and
// the optimizer's uniform block, schedule and scene scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvane/engine/optimizer.h"
#include "orvane/engine/stage_test_support.h"
#include "orvane/engine/optimizer_stage.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {
namespace {

// Largest magnitude in the list, or 0 when it is empty. The comparisons below multiply it by a
// relative tolerance.
double largest(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// The reference's record gradients as the raster backward leaves them, 10 floats per record.
std::vector<float> recordGradients(const StageScene& s) {
  std::vector<float> records;
  for (const auto& r : s.step.records) {
    // The order is fixed: two centre values, three conic values, opacity, three colours and the
    // absolute centre gradient. The record at sorted position r therefore starts at float 10 * r,
    // which the multi-step test relies on when it clears one.
    const double v[10] = {r.centre[0], r.centre[1], r.conic[0], r.conic[1], r.conic[2],
                          r.opacity, r.color[0], r.color[1], r.color[2], r.absCentre};
    records.insert(records.end(), v, v + 10);
  }
  return records;
}

// The pixels each splat drew in the reference's step.
std::vector<std::uint32_t> pixelsPerSplat(const StageScene& s) {
  // A splat without a record in the sorted list keeps the 0 set here, which the reference update
  // takes as having drawn nothing.
  std::vector<std::uint32_t> pixels(s.splats.count(), 0);
  for (std::size_t r = 0; r < s.step.sorted.size(); ++r)
    pixels[s.step.sorted[r].index] = s.step.rendered.pixelsPerRecord[r];
  return pixels;
}

// Runs the last command on the engine's current parameters and moments with these record
// gradients and pixel counts; returns the GPU's parameter gradients.
reference::ParameterGradients runLastCommandWith(GpuContext::Impl& e, StageScene& s,
                                                 const std::vector<float>& records,
                                                 const std::vector<std::uint32_t>& pixels) {
  const compute::Context& c = e.context();
  uploadBuffer(c, e.visibleGradientBuffer, records.data(), records.size() * 4);
  uploadBuffer(c, e.rasterSplatValues, pixels.data(), pixels.size() * 4);
  // Clearing keeps the gradients of a previous run out of this one, which matters because the
  // multi-step test comes through here four times on the same engine. The slots are sized first,
  // so that the fill covers them completely.
  for (BufferSlot* slot : {&e.transformsGradient, &e.shGradient, &e.opacityGradient, &e.backwardSplatValues}) {
    // Four bytes per float. The opacity gradient and the backward splat values share the last
    // branch, with one value per splat.
    const std::size_t bytes = slot == &e.transformsGradient ? s.splats.transforms.size() * 4
                              : slot == &e.shGradient       ? s.splats.sh.size() * 4
                                                            : s.splats.opacity.size() * 4;
    compute::fillBytes(c, ensureBuffer(c, *slot, bytes), 0);
  }
  // A disabled profiler records no phases and adds nothing to the process-wide summary.
  StepProfiler profiler(false);
  TrainStepContext step = stageContext(e, s, profiler);
  runProjectBackwardStatsAdam(step);
  reference::ParameterGradients g;
  // The values are widened to double so that the reference update can take the GPU's gradients
  // directly.
  for (float v : readSlot<float>(e, e.transformsGradient, s.splats.transforms.size())) g.transforms.push_back(v);
  for (float v : readSlot<float>(e, e.shGradient, s.splats.sh.size())) g.sh.push_back(v);
  for (float v : readSlot<float>(e, e.opacityGradient, s.splats.opacity.size())) g.opacity.push_back(v);
  return g;
}

// Runs the last command on the reference's records from fresh parameters and zero moments.
reference::ParameterGradients runLastCommand(GpuContext::Impl& e, StageScene& s) {
  uploadStageInputs(e, s);
  return runLastCommandWith(e, s, recordGradients(s), pixelsPerSplat(s));
}

// Takes its argument by value, so the caller's model is untouched. The copy keeps the array sizes
// and every other field, which makes it usable as a set of zero moments.
reference::Model zeroModel(reference::Model model) {
  for (auto* arr : {&model.transforms, &model.sh, &model.opacity}) std::fill(arr->begin(), arr->end(), 0.0);
  return model;
}

// Allows every element the same error, scaled by the largest reference value: with a largest value
// of 50 and a relative tolerance of 1e-4, each may be off by 0.005. Small elements are thus not
// held to their own size. The added 1e-12 keeps the tolerance above zero when the whole reference
// is zero.
void expectClose(const std::vector<double>& gpu, const std::vector<double>& ref, double relative,
                 const std::string& what) {
  // A mismatch leaves only this helper, before the loop can index past the shorter list; the
  // calling test carries on.
  ASSERT_EQ(gpu.size(), ref.size()) << what;
  const double scale = largest(ref);
  for (std::size_t i = 0; i < ref.size(); ++i)
    EXPECT_NEAR(gpu[i], ref[i], relative * scale + 1e-12) << what << "[" << i << "]";
}

// Checks the command in the order it runs: gradients against the reference, then the refinement
// statistics, then the updated parameters. The update is replayed on the CPU from the gradients
// read back, so an error in the backward pass doesn't show up a second time as an Adam error.
TEST(OptimizerStage, ProjectionBackwardStatisticsAndAdamMatchTheReference) {
  GpuContext::Impl& e = stageEngine().impl();
  struct Case {
    SceneOptions options;
    float noise;
  };
  std::vector<Case> cases;
  SceneOptions base;
  base.seed = 41, base.ssimWeight = 0.2f, base.splats = 10;
  cases.push_back({base, 0.0f});
  SceneOptions degree1 = base;
  degree1.seed = 42, degree1.degree = 1;
  cases.push_back({degree1, 5000.0f});  // large enough for the noise to show on the weak splats
  SceneOptions mip = base;
  mip.seed = 43, mip.mip = true, mip.degree = 2;
  cases.push_back({mip, 0.0f});
  SceneOptions dc = base;
  dc.seed = 44, dc.degree = 0;
  cases.push_back({dc, 0.0f});
  for (const Case& k : cases) {
    StageScene s = makeStageScene(k.options);
    if (k.noise > 0) {
      // Nearly transparent splats are the ones the noise moves: make every other one so.
      for (std::size_t i = 1; i < s.splats.count(); i += 2) s.splats.opacity[i] = -9.0f, s.model.opacity[i] = -9.0;
      // The new opacities change the rendering, so the reference step has to be run again. Its
      // gradients, records and pixel counts are all used below, and the visible count must follow
      // the new sorted list.
      s.step = reference::stepWithGradients(s.model, s.view, s.target.rgba, s.lossSettings);
      s.uniforms.visibleCount = std::uint32_t(s.step.sorted.size());
    }
    s.train.meanNoiseWeight = k.noise;
    s.train.totalTrainIters = 1000;
    const std::string what = "seed " + std::to_string(k.options.seed);
    // Guards against a scene with so few records that the comparisons would prove little.
    ASSERT_GE(s.step.sorted.size(), 5u) << what;
    const reference::ParameterGradients gpu = runLastCommand(e, s);
    const reference::ParameterGradients& ref = s.step.gradients;
    expectClose(gpu.transforms, ref.transforms, 1e-4, what + " transforms");
    expectClose(gpu.sh, ref.sh, 1e-4, what + " sh");
    expectClose(gpu.opacity, ref.opacity, 1e-4, what + " opacity");

    // Refinement statistics after one step from zero.
    const std::size_t n = s.splats.count();
    // The reference adds to these arrays, so they start at zero like the statistics on the GPU.
    std::vector<double> grad(n, 0), visible(n, 0), size(n, 0);
    reference::accumulateRefineStats(s.step, k.options.width, k.options.height, grad, visible, size);
    const auto gpuGrad = readSlot<float>(e, e.refineStatBuffers[0], n);
    const auto gpuVisible = readSlot<float>(e, e.refineStatBuffers[1], n);
    const auto gpuSize = readSlot<float>(e, e.refineStatBuffers[2], n);
    for (std::size_t i = 0; i < n; ++i) {
      // Compared exactly, while the other two statistics get a tolerance for float arithmetic.
      EXPECT_EQ(gpuVisible[i], visible[i]) << what << " splat " << i;
      EXPECT_NEAR(gpuGrad[i], grad[i], 1e-4 * largest(grad)) << what << " splat " << i;
      // The tolerance is relative to the splat's own size, so a size of 0 must be matched exactly.
      EXPECT_NEAR(gpuSize[i], size[i], 1e-5 * size[i]) << what << " splat " << i;
    }

    // Adam from zero moments with t = 1, on the GPU's own gradients; then the noise.
    EXPECT_EQ(e.transformSteps, 1u);
    const float sceneScale = computeSceneScale(s.splats.transforms);
    // Exact equality holds because the engine calls the same function on the same host transforms.
    EXPECT_EQ(e.sceneScale, sceneScale);
    const AdamUniforms block = makeAdamUniforms(s.splats, s.train, 0, sceneScale, 1);
    reference::Model updated = s.model, m1 = zeroModel(s.model), m2 = zeroModel(s.model);
    reference::adamUpdate(updated, gpu, m1, m2, pixelsPerSplat(s), block, block, block);
    bool moved = false;
    // Walks the position coordinates just as the kernel's range does: element 7 is splat 2, axis
    // 1, stored at transforms[21].
    for (std::uint32_t el = 0; el < 3 * n; ++el) {
      // Uses the opacity after the Adam update, because the noise kernel is launched after it.
      const double noise = reference::meanNoise(0, el, updated.opacity[el / 3], 0, block);
      updated.transforms[(el / 3) * 10 + el % 3] += noise;
      moved |= std::fabs(noise) > 1e-6;
    }
    // Without this check, a noise too small to matter would let the comparisons below pass without
    // testing it.
    EXPECT_EQ(moved, k.noise > 0) << what;
    const auto t = readSlot<float>(e, e.transformsBuffer, s.splats.transforms.size());
    const auto sh = readSlot<float>(e, e.shBuffer, s.splats.sh.size());
    const auto op = readSlot<float>(e, e.opacityBuffer, n);
    // The tolerance is absolute near zero and relative for large values: 4e-6 at 1, and about 2e-4
    // at 100.
    for (std::size_t i = 0; i < t.size(); ++i)
      EXPECT_NEAR(t[i], updated.transforms[i], 2e-6 * (1 + std::fabs(updated.transforms[i]))) << what << " t" << i;
    for (std::size_t i = 0; i < sh.size(); ++i)
      EXPECT_NEAR(sh[i], updated.sh[i], 2e-6 * (1 + std::fabs(updated.sh[i]))) << what << " sh" << i;
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_NEAR(op[i], updated.opacity[i], 2e-6 * (1 + std::fabs(updated.opacity[i]))) << what << " o" << i;
    const auto moment1 = readSlot<float>(e, e.opacityMoment1, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(moment1[i], m1.opacity[i], 1e-6 * largest(m1.opacity) + 1e-12);
  }
}

// Adam over several steps, with one splat that draws nothing from the second step on (as when it
// leaves the view). Its moments are no longer zero then, so updating it would move it on momentum
// alone; it must keep its transform and transform moments while every other value follows the
// reference step by step.
TEST(OptimizerStage, SplatThatStopsDrawingKeepsItsTransformOverSeveralSteps) {
  GpuContext::Impl& e = stageEngine().impl();
  SceneOptions options;
  options.seed = 45, options.splats = 10, options.degree = 1;
  StageScene s = makeStageScene(options);
  s.train.meanNoiseWeight = 0;
  s.train.totalTrainIters = 1000;
  const std::size_t n = s.splats.count();
  std::vector<float> records = recordGradients(s);
  std::vector<std::uint32_t> pixels = pixelsPerSplat(s);
  // The splat with the most pixels is certain to draw in the first step, and so to build up
  // momentum, provided that anything draws at all.
  const std::size_t leaving = std::size_t(std::max_element(pixels.begin(), pixels.end()) - pixels.begin());
  ASSERT_GT(pixels[leaving], 0u);
  ASSERT_GE(s.step.sorted.size(), 5u);

  uploadStageInputs(e, s);
  // Measured once, because the splat count never changes here and the engine keeps its scale for
  // as long as that holds.
  const float sceneScale = computeSceneScale(s.splats.transforms);
  // These live outside the loop, so the reference carries its parameters and moments from step to
  // step as the engine does.
  reference::Model model = s.model, m1 = zeroModel(s.model), m2 = zeroModel(s.model);
  std::vector<float> heldTransform, heldMoment;
  for (std::uint32_t stepCount = 1; stepCount <= 4; ++stepCount) {
    const std::string what = "step " + std::to_string(stepCount);
    if (stepCount == 2) {
      // Both the pixel count and the record gradients are cleared. The vectors outlive the
      // iteration, so the splat stays absent in steps 3 and 4 too.
      pixels[leaving] = 0;
      for (std::size_t r = 0; r < s.step.sorted.size(); ++r) {
        // The offset uses the record's position in the sorted list, not the splat's index.
        if (s.step.sorted[r].index == leaving) std::fill_n(records.begin() + std::ptrdiff_t(10 * r), 10, 0.0f);
      }
    }
    // Skips the upload that runLastCommand does, which would put back the initial parameters and
    // zero moments before each step.
    const reference::ParameterGradients gpu = runLastCommandWith(e, s, records, pixels);
    EXPECT_EQ(e.transformSteps, stepCount);
    // The iteration stays at 0 while the step count rises, so the learning rates are constant and
    // only the bias corrections change.
    const AdamUniforms block = makeAdamUniforms(s.splats, s.train, 0, sceneScale, stepCount);
    reference::adamUpdate(model, gpu, m1, m2, pixels, block, block, block);

    const auto t = readSlot<float>(e, e.transformsBuffer, s.splats.transforms.size());
    const auto moment1 = readSlot<float>(e, e.transformsMoment1, s.splats.transforms.size());
    const auto sh = readSlot<float>(e, e.shBuffer, s.splats.sh.size());
    const auto op = readSlot<float>(e, e.opacityBuffer, n);
    // Looser than the 2e-6 of the single-step test, as rounding differences can build up over four
    // steps.
    for (std::size_t i = 0; i < t.size(); ++i)
      EXPECT_NEAR(t[i], model.transforms[i], 1e-5 * (1 + std::fabs(model.transforms[i]))) << what << " t" << i;
    for (std::size_t i = 0; i < sh.size(); ++i)
      EXPECT_NEAR(sh[i], model.sh[i], 1e-5 * (1 + std::fabs(model.sh[i]))) << what << " sh" << i;
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_NEAR(op[i], model.opacity[i], 1e-5 * (1 + std::fabs(model.opacity[i]))) << what << " o" << i;

    const auto first = std::ptrdiff_t(10 * leaving);
    const std::vector<float> transform(t.begin() + first, t.begin() + first + 10);
    const std::vector<float> moment(moment1.begin() + first, moment1.begin() + first + 10);
    // Step 1 supplies the values to hold. The momentum must be nonzero, or an update that wrongly
    // ran later could leave the transform in place and go unnoticed.
    if (stepCount == 1) {
      heldTransform = transform, heldMoment = moment;
      EXPECT_NE(largest(std::vector<double>(moment.begin(), moment.end())), 0.0) << "the splat drew: momentum";
    } else {
      // Exact comparison: the splat has to be skipped, not merely moved by a tiny amount.
      EXPECT_EQ(transform, heldTransform) << what;
      EXPECT_EQ(moment, heldMoment) << what;
    }
  }
}

TEST(AdamUniforms, RatesScheduleAndBiasCorrections) {
  SplatData splats;
  splats.shDegree = 2;
  splats.opacity.assign(7, 0);
  TrainConfig train;
  train.totalTrainIters = 1000;
  AdamUniforms u = makeAdamUniforms(splats, train, 500, 4.0f, 0);
  EXPECT_EQ(u.splatCount, 7u);
  // Degree 2 gives (2 + 1) * (2 + 1) coefficients.
  EXPECT_EQ(u.shCoeffCount, 9u);
  EXPECT_EQ(u.iteration, 500u);
  // The schedule is geometric: halfway lies at sqrt(2e-5 * 2e-7) = 2e-6, not at the arithmetic
  // mean of about 1e-5.
  EXPECT_FLOAT_EQ(u.lrPosition, 2e-6f * 4.0f);  // 2e-05 to 2e-07, halfway
  EXPECT_FLOAT_EQ(u.lrScale, float(0.007 * std::pow(0.005 / 0.007, 0.5)));
  EXPECT_FLOAT_EQ(u.lrRotation, 0.002f);
  EXPECT_FLOAT_EQ(u.shRateFactor, 0.1f);
  EXPECT_FLOAT_EQ(u.sceneScale, 4.0f);
  EXPECT_FLOAT_EQ(u.bias1, 1.0f - 0.9f);  // t = max(0, 1)
  EXPECT_FLOAT_EQ(u.bias2, 1.0f - 0.999f);
  EXPECT_FLOAT_EQ(u.epsilon, 1e-15f);
  u = makeAdamUniforms(splats, train, 5000, 1.0f, 10);  // past the end: the end rate
  EXPECT_FLOAT_EQ(u.lrPosition, 2e-7f);
  EXPECT_FLOAT_EQ(u.bias1, 1.0f - std::pow(0.9f, 10.0f));
  // An end rate of 0 turns the schedule off, so the start rate still applies at iteration 500.
  train.lrMeanEnd = 0;
  EXPECT_FLOAT_EQ(makeAdamUniforms(splats, train, 500, 1.0f, 1).lrPosition, 2e-5f);
  // A divisor of 0.5 would double the rate; it is raised to 1 instead.
  train.lrCoeffsShScale = 0.5f;
  EXPECT_FLOAT_EQ(makeAdamUniforms(splats, train, 0, 1.0f, 1).shRateFactor, 1.0f);
}

TEST(SceneScale, RobustMiddleExtent) {
  auto positions = [](const std::vector<std::array<float, 3>>& p) {
    std::vector<float> t;
    for (const auto& q : p) {
      t.insert(t.end(), q.begin(), q.end());
      // Seven zeros pad each position to the ten floats per splat that computeSceneScale steps
      // over.
      t.insert(t.end(), 7, 0.0f);
    }
    return t;
  };
  std::vector<std::array<float, 3>> grid;
  // The three extents come out as 76, 38 and 152, so the middle one is that of x.
  for (int i = 0; i <= 100; ++i) grid.push_back({float(i), float(i) * 0.5f, float(i) * 2});
  // 1/8 to 7/8 of 101 uniform values: indices 12 and 88.
  EXPECT_FLOAT_EQ(computeSceneScale(positions(grid)), 76.0f);
  // One splat has no extent on any axis, which leaves the lower limit.
  EXPECT_FLOAT_EQ(computeSceneScale(positions({{3, 4, 5}})), 0.01f);
  EXPECT_FLOAT_EQ(computeSceneScale({}), 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  grid[0][0] = nan;  // left out of the x axis only: 100 values, indices 12 and 87
  EXPECT_FLOAT_EQ(computeSceneScale(positions(grid)), 75.0f);
  std::vector<std::array<float, 3>> flat = {{nan, 0, 0}, {nan, 0, 10}};
  EXPECT_FLOAT_EQ(computeSceneScale(positions(flat)), 1.0f);  // x has no value: 1; y 0; z 10
}

}  // namespace
}  // namespace orvane::testing
