// The evaluation render against the double-precision reference (within one 8-bit step), its
// statistics, its edge cases, and the training state it must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/projection_test_support.h"
#include "orvane/engine/reference/reference.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {
namespace {

// Copies element by element through iterators, so the floats convert to whatever element type the
// reference model uses.
reference::Model referenceModel(const SplatData& s) {
  reference::Model m;
  m.shDegree = s.shDegree;
  m.transforms.assign(s.transforms.begin(), s.transforms.end());
  m.sh.assign(s.sh.begin(), s.sh.end());
  m.opacity.assign(s.opacity.begin(), s.opacity.end());
  return m;
}

// The uniforms the render builds: defaults, the given background, the model's degree and mode.
StepUniforms renderUniforms(const SplatData& splats, const Camera& camera, std::uint32_t w,
                            std::uint32_t h, Vec3 background) {
  TrainConfig train;
  train.backgroundColor[0] = background.x;
  train.backgroundColor[1] = background.y;
  train.backgroundColor[2] = background.z;
  ModelConfig model;
  model.shDegree = splats.shDegree;
  // Iteration 0, as in the render itself; both sides must build their uniforms alike or the
  // comparison would measure the difference in settings.
  return makeUniforms(splats, camera, w, h, train, model, 0);
}

// Channel 0 is the lowest byte and channel 3, alpha, the highest: for 0x00FF0000 channel 2 is 255
// and the others are 0.
std::uint32_t channel(std::uint32_t pixel, int c) { return (pixel >> (8 * c)) & 0xFFu; }

// Splats large enough to overlap one another and several tiles.
SplatData busyModel(std::uint32_t count, std::uint32_t degree, std::uint32_t seed) {
  SplatData s = randomModel(count, degree, seed);
  // Entries 7 to 9 of each ten-float row are the log scales, so adding 1.6 makes a splat about
  // five times larger along each axis (e^1.6 = 4.95).
  for (std::size_t i = 0; i < s.count(); ++i)
    for (int k = 7; k < 10; ++k) s.transforms[10 * i + k] += 1.6f;
  return s;
}

// Runs the same model through the engine and through the reference, then compares pixels, counts
// and ranges. The reference takes its view from separately built uniforms, so both start from the
// same camera and settings.
TEST(EvaluationRender, MatchesTheReferenceWithinOneStepAndReportsItsFigures) {
  GpuContext& engine = binningEngine();
  struct Case {
    std::uint32_t width, height, degree, splats, seed;
    RenderMode mode;
    Vec3 background;
  };
  // The sizes cover partial tiles on both axes (61 x 45), on one axis only (48 x 40) and a single
  // exact tile (16 x 16). The cases also vary the SH degree, the render mode and the background.
  const Case cases[] = {
      {61, 45, 3, 300, 5, RenderMode::defaultMode, {0, 0, 0}},
      {48, 40, 1, 120, 9, RenderMode::mip, {0.2f, 0.5f, 1.0f}},
      {16, 16, 0, 40, 13, RenderMode::defaultMode, {1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.seed);
    SplatData splats = busyModel(k.splats, k.degree, k.seed);
    // The mode is set on the model alone, since render has no parameter for it and must take it
    // from there.
    splats.renderMode = k.mode;
    const Camera camera = forwardCamera(70, 55);
    const std::vector<std::uint32_t> image = engine.render(splats, camera, k.width, k.height, k.background);
    // Fatal on a mismatch, because the loop below uses the image's indices to read the reference
    // pixels.
    ASSERT_EQ(image.size(), std::size_t(k.width) * k.height);

    const reference::View view =
        reference::viewFromUniforms(renderUniforms(splats, camera, k.width, k.height, k.background));
    // Makes sure the mip case really reaches the mip path; otherwise both sides could agree in the
    // default mode and prove nothing about it.
    EXPECT_EQ(view.mip, k.mode == RenderMode::mip);
    const std::vector<reference::Projected> sorted =
        reference::depthSorted(reference::projectAll(referenceModel(splats), view));
    const auto lists = reference::tileLists(sorted, k.width, k.height);
    const reference::Rendered ref = reference::composite(sorted, lists, view);

    int worst = 0;
    std::uint32_t nonzero = 0, maxRgb = 0, maxAlpha = 0;
    for (std::size_t p = 0; p < image.size(); ++p) {
      std::uint32_t expectedPixel = 0;
      for (int c = 0; c < 4; ++c) {
        const double v = std::clamp(ref.rgba[4 * p + c], 0.0, 1.0);
        // Adding 0.5 before the truncation rounds to the nearest step: 0.5 becomes 127.5 + 0.5 =
        // 128. The clamp comes first so that the result always fits a byte.
        const std::uint32_t expected = std::uint32_t(v * 255.0 + 0.5);
        expectedPixel |= expected << (8 * c);
        worst = std::max(worst, std::abs(int(channel(image[p], c)) - int(expected)));
      }
      // These figures are counted from the returned image and not from the reference, since a
      // permitted difference of one step can turn a 0 into a 1 and change an exact count.
      nonzero += image[p] != 0;
      maxRgb = std::max({maxRgb, channel(image[p], 0), channel(image[p], 1), channel(image[p], 2)});
      maxAlpha = std::max(maxAlpha, channel(image[p], 3));
    }
    // One step is allowed because float and double results close to a rounding boundary can fall
    // on opposite sides of it.
    EXPECT_LE(worst, 1);

    const RenderStats stats = engine.lastRenderStats();
    // Guards against a pass without content: with hardly any splats kept, the comparisons here
    // would say little.
    ASSERT_GT(sorted.size(), 10u);
    EXPECT_EQ(stats.projectedSplats, sorted.size());
    // A splat counts once for each tile list it appears in, so the sum of the list lengths is the
    // number of intersections.
    std::uint64_t pairs = 0;
    std::uint32_t active = 0;
    for (const auto& list : lists) {
      pairs += list.size();
      active += !list.empty();
    }
    EXPECT_EQ(stats.tileIntersections, pairs);
    EXPECT_EQ(stats.activeTiles, active);
    EXPECT_EQ(stats.nonzeroPixels, nonzero);
    EXPECT_FLOAT_EQ(stats.maxRgb, maxRgb / 255.0f);
    EXPECT_FLOAT_EQ(stats.maxAlpha, maxAlpha / 255.0f);

    std::vector<double> extents;
    // The sentinels lie far outside any real value, so the first splat replaces them; the
    // assertion above ensures there is one.
    double xMin = 1e30, xMax = -1e30, dMin = 1e30, dMax = -1e30;
    for (const reference::Projected& p : sorted) {
      extents.push_back(std::max(p.extent[0], p.extent[1]));
      xMin = std::min(xMin, p.centre[0]), xMax = std::max(xMax, p.centre[0]);
      dMin = std::min(dMin, p.depth), dMax = std::max(dMax, p.depth);
    }
    std::sort(extents.begin(), extents.end());
    // Positions and extents get a looser tolerance than depths, 1e-3 against 1e-5.
    EXPECT_NEAR(stats.xRange[0], xMin, 1e-3);
    EXPECT_NEAR(stats.xRange[1], xMax, 1e-3);
    EXPECT_NEAR(stats.depthRange[0], dMin, 1e-5);
    EXPECT_NEAR(stats.depthRange[1], dMax, 1e-5);
    EXPECT_NEAR(stats.extentMin, extents.front(), 1e-3);
    // Uses the same upper-middle index as the render, otherwise an even count would compare two
    // different splats.
    EXPECT_NEAR(stats.extentMedian, extents[extents.size() / 2], 1e-3);
    EXPECT_NEAR(stats.extentMax, extents.back(), 1e-3);
  }
}

// One opaque splat per entry, straight ahead at the given depth and scale.
SplatData splatsAt(const std::vector<std::array<float, 3>>& positions, float logScale, float logit) {
  SplatData s;
  s.shDegree = 0;
  for (const auto& p : positions) {
    const float t[10] = {p[0], p[1], p[2], 1, 0, 0, 0, logScale, logScale, logScale};
    s.transforms.insert(s.transforms.end(), t, t + 10);
    // Degree 0 has a single coefficient per colour channel, so three values per splat are enough.
    s.sh.insert(s.sh.end(), {1.0f, 0.5f, -0.5f});
    // Opacity is stored as a logit: 3 gives about 0.95 after the sigmoid, while -30 gives about
    // 1e-13, which is far below one 8-bit step.
    s.opacity.push_back(logit);
  }
  return s;
}

// The cases run one after another on the same engine, so each one also checks that the figures of
// the render before it are gone.
TEST(EvaluationRender, EdgeCases) {
  GpuContext& engine = binningEngine();
  const Camera camera = forwardCamera(60, 45);
  const auto allZero = [](const std::vector<std::uint32_t>& image) {
    return std::all_of(image.begin(), image.end(), [](std::uint32_t p) { return p == 0; });
  };

  // A previous render's figures must not survive an empty one.
  engine.render(splatsAt({{0, 0, 2}}, -2, 3), camera, 32, 24, {0, 0, 0});
  // Fatal if it fails, because the zero expected after the empty render only means something when
  // the count was nonzero before.
  ASSERT_EQ(engine.lastRenderStats().projectedSplats, 1u);
  // The white background would show in the pixels if it were drawn, so an all-zero image proves
  // that the early return was taken.
  std::vector<std::uint32_t> image = engine.render(SplatData{}, camera, 32, 24, {1, 1, 1});
  EXPECT_EQ(image.size(), 32u * 24u);
  EXPECT_TRUE(allZero(image));
  EXPECT_EQ(engine.lastRenderStats().projectedSplats, 0u);
  EXPECT_EQ(engine.lastRenderStats().maxAlpha, 0.0f);

  // Entirely behind the camera: nothing kept, and the background is not drawn either.
  image = engine.render(splatsAt({{0, 0, -2}, {0.1f, 0, -1}}, -2, 3), camera, 32, 24, {1, 1, 1});
  EXPECT_TRUE(allZero(image));
  EXPECT_EQ(engine.lastRenderStats().projectedSplats, 0u);
  EXPECT_EQ(engine.lastRenderStats().tileIntersections, 0u);

  // Fully transparent splats on black: kept and binned (centre tile), but nothing drawn.
  image = engine.render(splatsAt({{0, 0, 2}, {0.3f, 0.1f, 3}}, -2, -30), camera, 32, 24, {0, 0, 0});
  EXPECT_TRUE(allZero(image));
  RenderStats stats = engine.lastRenderStats();
  EXPECT_EQ(stats.projectedSplats, 2u);
  EXPECT_EQ(stats.tileIntersections, 2u);
  EXPECT_EQ(stats.nonzeroPixels, 0u);
  EXPECT_EQ(stats.maxAlpha, 0.0f);

  // An even count of kept splats: the median extent is the upper middle value.
  image = engine.render(splatsAt({{0, 0, 1}, {0, 0, 2}, {0, 0, 4}, {0, 0, 8}}, -3, 3), camera, 32, 24,
                        {0, 0, 0});
  stats = engine.lastRenderStats();
  ASSERT_EQ(stats.projectedSplats, 4u);
  // Strict inequalities show that the extents really differ; with equal ones the check of the
  // median below could not tell the indices apart.
  EXPECT_LT(stats.extentMin, stats.extentMedian);
  EXPECT_LT(stats.extentMedian, stats.extentMax);
  // Extents fall with depth: sorted they are those of depths 8, 4, 2, 1; index 2 is depth 2's.
  image = engine.render(splatsAt({{0, 0, 2}}, -3, 3), camera, 32, 24, {0, 0, 0});
  // With one splat the smallest, median and largest extent are the same number, so this is the
  // extent at depth 2 measured on its own.
  const float extentAtTwo = engine.lastRenderStats().extentMax;
  EXPECT_FLOAT_EQ(stats.extentMedian, extentAtTwo);
  EXPECT_FLOAT_EQ(stats.depthRange[0], 1.0f);
  EXPECT_FLOAT_EQ(stats.depthRange[1], 8.0f);

  // The background fills the light a splat leaves, and only there.
  image = engine.render(splatsAt({{0, 0, 2}}, -3, 3), camera, 64, 48, {0, 0, 1});
  EXPECT_EQ(image[0], 0x00FF0000u);  // far corner: pure background, alpha 0
  stats = engine.lastRenderStats();
  // All 3072 pixels count, because the figure looks at the whole packed value and the blue
  // background alone makes it nonzero.
  EXPECT_EQ(stats.nonzeroPixels, 64u * 48u);
  EXPECT_EQ(stats.maxRgb, 1.0f);
  EXPECT_GT(stats.maxAlpha, 0.8f);  // sigmoid(3) = 0.95 at the centre, half a pixel off
}

// Lowers the pair limit until an ordinary splat exceeds it, then checks the error's type, its text
// and the figures left behind.
TEST(EvaluationRender, TooManyTileIntersectionsFails) {
  GpuContext& engine = binningEngine();
  GpuContext::Impl& s = engine.impl();
  // The limit belongs to the engine and outlives this test, so it must be put back. EXPECT_THROW
  // carries on after a failure, which lets the restoring line below still run.
  const std::uint64_t saved = s.maxHostTilePairs;
  s.maxHostTilePairs = 3;
  // One large splat over a 4 x 3 tile image needs more than three pairs.
  EXPECT_THROW(
      {
        try {
          // The inner handler checks only the text and rethrows, leaving the type to EXPECT_THROW.
          // A log scale of 0 is a scale of 1, large at a distance of 2.
          engine.render(splatsAt({{0, 0, 2}}, 0, 3), forwardCamera(60, 45), 64, 48, {0, 0, 0});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Forward render generated too many tile intersections; reduce max resolution or "
                       "splat count");
          throw;
        }
      },
      std::runtime_error);
  s.maxHostTilePairs = saved;
  EXPECT_EQ(engine.lastRenderStats().projectedSplats, 1u);  // filled as far as it got
}

// Takes a snapshot of buffers, flags and counters after one training step, renders a different
// model, and compares everything again.
TEST(EvaluationRender, LeavesTheTrainingStateAlone) {
  GpuContext& engine = binningEngine();
  GpuContext::Impl& s = engine.impl();
  SplatData splats = busyModel(200, 1, 21);
  Image target;
  target.width = 40, target.height = 30;
  target.rgba.assign(40 * 30 * 4, 128);
  const Camera camera = forwardCamera(60, 45);
  TrainConfig train;
  ModelConfig model;
  model.shDegree = 1;
  std::vector<std::uint32_t> remap(splats.count());
  for (std::uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
  // The identity remap sets the dirty and reset flags and clears the cached splat count, so the
  // step doesn't build on what the engine held before.
  engine.remapOptimizerState(remap, std::uint32_t(splats.count()), splats.shDegree);
  // The step fills the buffers that are read below; without it there would be no training state to
  // disturb.
  engine.trainStep(splats, target, camera, train, model, 0);

  const auto read = [&](const BufferSlot& slot) {
    // Reads the slot's full capacity in bytes, not just the part in use, so a stray write past the
    // current splats would show too.
    std::vector<std::uint8_t> bytes(slot.capacity);
    compute::readBuffer(s.context(), slot.buffer, bytes);
    return bytes;
  };
  const std::vector<std::uint8_t> transforms = read(s.transformsBuffer), moments = read(s.transformsMoment1),
                                  projected = read(s.projectedBuffer);
  const bool flags[5] = {s.parametersDirty, s.optimizerResetPending, s.statsUploadPending,
                         s.parametersOnGpuNewer, s.statsOnGpuNewer};
  const std::uint32_t steps = s.transformSteps, cached = s.cachedSplatCount;

  SplatData other = busyModel(500, 2, 22);  // another shape, so a shared buffer would show
  engine.render(other, camera, 80, 60, {0, 0, 0});
  // Shows that the render got through projection; one that returned early would leave the state
  // alone without proving anything.
  EXPECT_GT(engine.lastRenderStats().projectedSplats, 0u);

  EXPECT_EQ(read(s.transformsBuffer), transforms);
  EXPECT_EQ(read(s.transformsMoment1), moments);
  EXPECT_EQ(read(s.projectedBuffer), projected);
  const bool flagsAfter[5] = {s.parametersDirty, s.optimizerResetPending, s.statsUploadPending,
                              s.parametersOnGpuNewer, s.statsOnGpuNewer};
  EXPECT_TRUE(std::equal(flags, flags + 5, flagsAfter));
  EXPECT_EQ(s.transformSteps, steps);
  EXPECT_EQ(s.cachedSplatCount, cached);
}

}  // namespace
}  // namespace orvane::testing
