// The later stages of a training step against the double-precision reference, each fed with the
// reference's own inputs (records sorted and binned, rendered image, image gradient) so a fault
// shows in the stage that has it. GPU sums are made by compare-and-swap: tolerances, no goldens.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>

#include "orvane/engine/backward_stage.h"
#include "orvane/engine/loss_uniforms.h"
#include "orvane/engine/raster_stage.h"
#include "orvane/engine/stage_test_support.h"
#include "orvane/engine/switches.h"
#include "platform/compute/transfer.h"

namespace orvane::testing {
namespace {

// Sets (or unsets, for nullptr) a switch for one scope.
class ScopedEnv {
 public:
  // The call that installs the new value also returns the one it displaces, so setting the switch
  // and saving what the destructor must put back happen in one step.
  ScopedEnv(const char* name, const char* value)
      : name_(name), displaced_(replaceEngineSwitchForTesting(name, value ? SwitchText(value) : std::nullopt)) {}
  // Guards unwind in reverse order of construction, so nested guards on one switch end with the
  // outermost saved value, also when a failed ASSERT returns early.
  ~ScopedEnv() { replaceEngineSwitchForTesting(name_, displaced_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<SwitchText> displaced_;
};

// Gives the scale for relative tolerances: 0 for an empty or all-zero vector. A NaN element is
// passed over, because std::max then keeps its first argument.
double largestMagnitude(const std::vector<double>& values) {
  double m = 0;
  for (double v : values) m = std::max(m, std::fabs(v));
  return m;
}

struct LossCase {
  const char* label;
  SceneOptions options;
  TrainConfig adjust;  // only ssimWeight, matchAlphaWeight used
};

// The scenes build on one another by copying, so ssimWeight 0.2 carries over from the second into
// the three after it. Together they take the loss through both alpha modes, degrees 0, 1 and 2,
// and the mip setting.
std::vector<SceneOptions> lossScenes() {
  std::vector<SceneOptions> scenes;
  SceneOptions l1;
  l1.seed = 11;
  scenes.push_back(l1);
  SceneOptions ssim = l1;
  ssim.seed = 12, ssim.ssimWeight = 0.2f;
  scenes.push_back(ssim);
  SceneOptions masked = ssim;
  masked.seed = 13, masked.alphaTarget = true, masked.alphaMode = AlphaMode::masked, masked.degree = 0;
  scenes.push_back(masked);
  SceneOptions transparent = ssim;
  transparent.seed = 14, transparent.alphaTarget = true, transparent.alphaMode = AlphaMode::transparent;
  // Odd sizes leave a partly covered last column and row of tiles for any even tile size.
  transparent.degree = 2, transparent.width = 37, transparent.height = 29;
  scenes.push_back(transparent);
  SceneOptions mip = ssim;
  mip.seed = 15, mip.mip = true, mip.degree = 1;
  scenes.push_back(mip);
  return scenes;
}

std::string label(const SceneOptions& o) {
  std::ostringstream s;
  s << "seed " << o.seed << " ssim " << o.ssimWeight << " alpha " << o.alphaTarget << " mode "
    << int(o.alphaMode) << " mip " << o.mip << " " << o.width << "x" << o.height;
  return s.str();
}

// An image-gradient element may differ where the L1 sign flips: the render and the target agree
// there to float precision.
void expectImageGradient(const StageScene& s, const std::vector<float>& gpu, const std::string& what) {
  const auto& ref = s.step.lossResult.gradient;
  const double scale = largestMagnitude(ref);
  // ASSERT leaves only this helper, not the calling test. A scale of zero would shrink the
  // tolerance below to nothing.
  ASSERT_GT(scale, 0.0) << what;
  int flips = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (std::fabs(gpu[i] - ref[i]) <= 1e-4 * scale) continue;
    const std::size_t p = i / 4, c = i % 4;
    const double r = s.step.rendered.rgba[i];
    double t = (c == 3 ? s.target.rgba[p * 4 + 3] : s.target.rgba[p * 4 + c]) / 255.0;
    // The target is rebuilt the way imageLoss does it, so the two must change together: the
    // background fills in colour channels when the loss is not masked. With target alpha 51 of 255
    // and background 1, t grows by 0.8.
    if (c < 3 && (s.lossSettings.flags & ORVANE_LOSS_BACKGROUND) && !(s.lossSettings.flags & ORVANE_LOSS_MASKED))
      t += (1 - s.target.rgba[p * 4 + 3] / 255.0) * s.lossSettings.background[c];
    EXPECT_LT(std::fabs(r - t), 1e-5) << what << " element " << i << " gpu " << gpu[i] << " ref " << ref[i];
    ++flips;
  }
  // At most one element in a hundred, plus two, may be excused: 44 of the 4292 floats of a 37 by
  // 29 image.
  EXPECT_LE(flips, int(ref.size() / 100) + 2) << what;
}

TEST(RasterStage, ForwardImageLossAndPixelCountsMatchTheReference) {
  GpuContext::Impl& e = stageEngine().impl();
  for (const SceneOptions& options : lossScenes()) {
    for (const char* fused : {"1", "0"}) {
      // Without an SSIM weight the expected phase is l1_loss whatever the fused switch says, so
      // one pass is enough.
      if (options.ssimWeight == 0 && fused[0] == '0') continue;
      ScopedEnv env("ORVANE_FUSED_SSIM", fused);
      StageScene s = makeStageScene(options);
      const std::string what = label(options) + " fused " + fused;
      ASSERT_GE(s.step.sorted.size(), 4u) << what;
      uploadStageInputs(e, s);
      StepProfiler profiler(true);
      TrainStepContext step = stageContext(e, s, profiler);
      runRasterAndLoss(step);

      const std::size_t P = std::size_t(options.width) * options.height;
      const auto rendered = readSlot<float>(e, e.renderedImageBuffer, 4 * P);
      // The image is checked first and stops the test at the first bad float, since loss and
      // gradient are computed from it and would only repeat the failure.
      for (std::size_t i = 0; i < 4 * P; ++i)
        ASSERT_NEAR(rendered[i], s.step.rendered.rgba[i], 1e-5) << what << " pixel float " << i;

      const auto loss = readSlot<float>(e, e.lossAccumulatorBuffer, 1);
      EXPECT_NEAR(loss[0], s.step.loss, 1e-5 * s.step.loss + 1e-7) << what;
      expectImageGradient(s, readSlot<float>(e, e.imageGradientBuffer, 4 * P), what);

      const auto counts = readSlot<std::uint32_t>(e, e.rasterSplatValues, s.splats.count());
      // The GPU counts are stored per splat index, the reference's per position in depth order, so
      // they are moved over through the record's index. Culled splats stay at zero.
      std::vector<std::uint32_t> expected(s.splats.count(), 0);
      for (std::size_t r = 0; r < s.step.sorted.size(); ++r)
        expected[s.step.sorted[r].index] = s.step.rendered.pixelsPerRecord[r];
      // One pixel of slack: a contribution right at the alpha or transmittance cutoff may fall on
      // different sides in float and double.
      for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(double(counts[i]), double(expected[i]), 1.0) << what << " splat " << i;

      const auto& phases = profiler.record().phases;
      ASSERT_EQ(phases.size(), 2u);
      EXPECT_EQ(phases[0].first, "raster_forward");
      EXPECT_EQ(phases[1].first, options.ssimWeight == 0 ? "l1_loss" : (fused[0] == '1' ? "ssim_fused" : "ssim"));
    }
  }
}

TEST(RasterStage, FusedSsimValidationKeepsTheChainAndAgreesWithIt) {
  GpuContext::Impl& e = stageEngine().impl();
  SceneOptions options;
  options.seed = 21, options.ssimWeight = 0.3f, options.width = 53, options.height = 35;
  options.splats = 12;
  StageScene s = makeStageScene(options);
  uploadStageInputs(e, s);
  // With the fused path off and validation on, the chain's result stays in the regular buffers and
  // the fused kernel's goes to the validation buffers, so both can be read after one run.
  ScopedEnv validate("ORVANE_VALIDATE_FUSED_SSIM", "1");
  ScopedEnv fusedOff("ORVANE_FUSED_SSIM", "0");
  StepProfiler profiler(true);
  TrainStepContext step = stageContext(e, s, profiler);
  ::testing::internal::CaptureStderr();
  runRasterAndLoss(step);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // rfind limited to position 0 is a prefix test; the loss figures after it are free to vary.
  EXPECT_EQ(line.rfind("GPU fused SSIM validation iter 1: old_loss=", 0), 0u) << line;

  const std::size_t P = std::size_t(options.width) * options.height;
  const auto chain = readSlot<float>(e, e.imageGradientBuffer, 4 * P);
  const auto fused = readSlot<float>(e, e.validationGradientBuffer, 4 * P);
  const double scale = largestMagnitude(s.step.lossResult.gradient);
  for (std::size_t i = 0; i < 4 * P; ++i) ASSERT_NEAR(chain[i], fused[i], 1e-5 * scale) << i;
  const float chainLoss = readSlot<float>(e, e.lossAccumulatorBuffer, 1)[0];
  const float fusedLoss = readSlot<float>(e, e.validationLossBuffer, 1)[0];
  EXPECT_NEAR(chainLoss, fusedLoss, 1e-5 * chainLoss);
  EXPECT_NEAR(chainLoss, s.step.loss, 1e-5 * s.step.loss);
  expectImageGradient(s, chain, "validated chain");
  // The last phase carries the fused name even with that switch at 0, because validation runs the
  // fused kernel as well.
  EXPECT_EQ(profiler.record().phases.back().first, "ssim_fused");
}

TEST(LossUniforms, FlagsAndWeights) {
  struct Case {
    bool hasAlpha;
    AlphaMode mode;
    float matchAlpha;
    float background;
    float ssim;
    std::uint32_t flags;
  };
  // The rows show what each flag needs: masking an alpha channel and masked mode, alpha matching
  // an alpha channel, transparent mode and a nonzero weight, and the background flag an alpha
  // channel and a nonzero background.
  const Case cases[] = {
      {false, AlphaMode::masked, 0.1f, 0, 0.2f, 0},
      {true, AlphaMode::masked, 0.1f, 0, 0.2f, ORVANE_LOSS_MASKED},
      {true, AlphaMode::transparent, 0.1f, 0, 0.2f, ORVANE_LOSS_MATCH_ALPHA},
      {true, AlphaMode::transparent, 0.0f, 0, 0.2f, 0},
      {true, AlphaMode::transparent, 0.1f, 1, 0, ORVANE_LOSS_MATCH_ALPHA | ORVANE_LOSS_BACKGROUND},
      {true, AlphaMode::masked, 0.1f, 1, 0, ORVANE_LOSS_MASKED | ORVANE_LOSS_BACKGROUND},
      {false, AlphaMode::transparent, 0.1f, 1, 0, 0},
  };
  for (const Case& k : cases) {
    Image target;
    target.width = 10, target.height = 4, target.hasAlpha = k.hasAlpha, target.alphaMode = k.mode;
    TrainConfig train;
    train.matchAlphaWeight = k.matchAlpha;
    train.ssimWeight = k.ssim;
    for (float& b : train.backgroundColor) b = k.background;
    const LossUniforms u = makeLossUniforms(target, train);
    EXPECT_EQ(u.flags, k.flags);
    EXPECT_EQ(u.width, 10u);
    // 120 is 3 channels times 10 by 4 pixels. The alpha weight below is spread over the 40 pixels
    // only, so 0.1 becomes 0.0025.
    EXPECT_FLOAT_EQ(u.pixelNorm, 1.0f / 120);
    EXPECT_FLOAT_EQ(u.l1Weight, k.ssim > 0 ? 1 - k.ssim : 1.0f);
    EXPECT_FLOAT_EQ(u.negSsimWeight, k.ssim > 0 ? -k.ssim : 0.0f);
    EXPECT_FLOAT_EQ(u.alphaWeight, (k.flags & ORVANE_LOSS_MATCH_ALPHA) ? k.matchAlpha / 40 : 0.0f);
  }
  // An image without pixels must give 1 instead of dividing by zero.
  Image empty;
  EXPECT_FLOAT_EQ(makeLossUniforms(empty, TrainConfig{}).pixelNorm, 1.0f);
}

// The expected height halves when the larger argument reaches 384 and again at 512; 200 by 511
// shows that the second argument counts too.
TEST(LossUniforms, ScanlineBandRows) {
  EXPECT_EQ(scanlineBandRows(383, 200), 32u);
  EXPECT_EQ(scanlineBandRows(384, 200), 16u);
  EXPECT_EQ(scanlineBandRows(200, 511), 16u);
  EXPECT_EQ(scanlineBandRows(512, 512), 8u);
}

// Both backward paths, fed the reference's render and image gradient.
TEST(BackwardStage, TiledAndScanlineMatchTheReferenceRecords) {
  GpuContext::Impl& e = stageEngine().impl();
  SceneOptions options;
  options.seed = 31, options.ssimWeight = 0.2f, options.width = 45, options.height = 38, options.splats = 16;
  StageScene s = makeStageScene(options);
  const std::size_t P = std::size_t(options.width) * options.height;
  std::vector<std::vector<float>> results;
  for (const char* tiled : {"1", "0"}) {
    ScopedEnv env("ORVANE_RASTER_BWD_TILED", tiled);
    uploadStageInputs(e, s);
    const std::vector<float> rendered(s.step.rendered.rgba.begin(), s.step.rendered.rgba.end());
    const std::vector<float> gradient(s.step.lossResult.gradient.begin(), s.step.lossResult.gradient.end());
    uploadBuffer(e.context(), e.renderedImageBuffer, rendered.data(), 16 * P);
    uploadBuffer(e.context(), e.imageGradientBuffer, gradient.data(), 16 * P);
    const std::size_t V = s.step.sorted.size();
    // The backward pass adds into this buffer, so without clearing it the second mode would start
    // from the first mode's sums. Each record takes 40 bytes, ten floats.
    compute::fillBytes(e.context(), ensureBuffer(e.context(), e.visibleGradientBuffer, 40 * V), 0);
    StepProfiler profiler(true);
    TrainStepContext step = stageContext(e, s, profiler);
    runBackward(step);
    EXPECT_EQ(profiler.record().rasterBackwardMode, tiled[0] == '1' ? "tiled" : "scanline");
    EXPECT_EQ(profiler.record().phases.at(0).first, tiled[0] == '1' ? "raster_backward_tiled" : "raster_backward");
    results.push_back(readSlot<float>(e, e.visibleGradientBuffer, 10 * V));
  }
  const auto& records = s.step.records;
  // Each of the ten columns gets its own scale, because centre, conic and colour gradients can
  // differ widely in size and one shared scale would hide errors in the small ones.
  double scale[10] = {};
  for (const auto& r : records) {
    const double v[10] = {r.centre[0], r.centre[1], r.conic[0], r.conic[1], r.conic[2],
                          r.opacity, r.color[0], r.color[1], r.color[2], r.absCentre};
    for (int k = 0; k < 10; ++k) scale[k] = std::max(scale[k], std::fabs(v[k]));
  }
  for (const auto& gpu : results)
    for (std::size_t r = 0; r < records.size(); ++r) {
      const auto& g = records[r];
      const double v[10] = {g.centre[0], g.centre[1], g.conic[0], g.conic[1], g.conic[2],
                            g.opacity, g.color[0], g.color[1], g.color[2], g.absCentre};
      for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(gpu[r * 10 + k], v[k], 2e-4 * scale[k] + 1e-9) << "record " << r << " float " << k;
    }
  // i % 10 finds the column: element 23 is record 2, float 3, the second conic value.
  for (std::size_t i = 0; i < results[0].size(); ++i)
    EXPECT_NEAR(results[0][i], results[1][i], 1e-4 * scale[i % 10] + 1e-9) << "tiled vs scanline " << i;
}

}  // namespace
}  // namespace orvane::testing
