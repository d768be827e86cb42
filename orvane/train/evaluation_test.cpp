/*
 * Checks the CPU rasteriser, the render file names, the evaluation pass and the projection probe
 * on scenes small enough to work out by hand. The views are solid-colour PNGs written to a
 * temporary folder, since the code under test loads its targets from disk. The evaluation runs
 * both with no engine and with FakeEngine, whose call log shows the order of calls. Printed lines
 * are compared as text, so a change to the event format also breaks these tests.
 */
#include "orvane/train/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "orvane/data/image_io.h"
#include "orvane/data/test_support.h"
#include "orvane/engine/fake_engine.h"
#include "orvane/protocol/format.h"
#include "orvane/protocol/printer.h"
#include "orvane/train/cpu_raster.h"
#include "orvane/train/metrics.h"
#include "orvane/train/test_support.h"

namespace orvane {
namespace {

using testing::TempDir;

// With 90 degrees on both axes the focal length is half the image size, so a point projects to u =
// w / 2 + (x / z) * w / 2, and likewise for v with the height.
Camera identityCamera() {
  Camera camera;
  camera.fovX = camera.fovY = M_PI / 2;
  return camera;
}

// One splat: position, mean log-scale, opacity logit, DC colour.
void addSplat(SplatData& s, Vec3 p, float logScale, float logit, const float (&color)[3]) {
  s.transforms.insert(s.transforms.end(), {p.x, p.y, p.z, 1, 0, 0, 0, logScale, logScale, logScale});
  // Inverts colour = 0.5 + kShC0 * dc, so the splat shows exactly the colour asked for, up to
  // rounding. One triple is pushed per splat, which fits a model without higher SH bands.
  for (float c : color) s.sh.push_back((c - 0.5f) / kShC0);
  s.opacity.push_back(logit);
}

// The pixel has red in the low byte and alpha in the high one: 0xFF000000 is opaque black. The
// camera is the identity one, so tests place their splats directly in camera space.
SceneView writeView(const std::filesystem::path& path, uint32_t w, uint32_t h, uint32_t pixel) {
  savePngRgba(path, w, h, std::vector<uint32_t>(std::size_t(w) * h, pixel));
  SceneView view;
  view.image.image = path;
  view.camera = identityCamera();
  return view;
}

TEST(CpuRaster, OneOpaqueSplat) {
  SplatData s;
  addSplat(s, {0, 0, 2}, std::log(0.2f), 20.0f, {1.0f, 0.5f, 0.0f});
  const std::vector<uint32_t> image = renderCpu(s, identityCamera(), 16, 16);
  ASSERT_EQ(image.size(), 256u);
  // Radius = (8 + 8) * 0.2 * 0.5 / 2 = 0.8 pixels around the centre (8, 8).
  const uint32_t centre = image[7 * 16 + 7];
  // Pixel (7, 7) is sampled at (7.5, 7.5), half a pixel from the centre on each axis. That gives
  // d2 = 0.5 / 1.28 = 0.39 and alpha = 0.677. The opacity is left out because sigmoid(20) rounds
  // to 1 in single precision.
  const float d2 = (0.25f + 0.25f) / (2 * 0.8f * 0.8f);
  const float alpha = std::exp(-d2);
  // Bytes are truncated, not rounded: 0.677 * 255 = 172.5 becomes 172.
  EXPECT_EQ(centre & 0xFF, uint32_t(alpha * 1.0f * 255.0f));
  EXPECT_EQ((centre >> 8) & 0xFF, uint32_t(alpha * 0.5f * 255.0f));
  EXPECT_EQ((centre >> 16) & 0xFF, 0u);
  EXPECT_EQ(centre >> 24, uint32_t(alpha * 255.0f));
  EXPECT_EQ(image[0], 0u);  // far away: background, transparent
}

TEST(CpuRaster, IndexOrderNotDepthOrder) {
  SplatData s;
  addSplat(s, {0, 0, 5}, std::log(2.0f), 20.0f, {1, 0, 0});  // far, but first
  addSplat(s, {0, 0, 2}, std::log(2.0f), 20.0f, {0, 0, 1});
  // The centre pixel's sample lies on both centres: the first splat covers it to alpha 0.999.
  const uint32_t centre = renderCpu(s, identityCamera(), 9, 9)[4 * 9 + 4];
  // Red reaches 254 and leaves 0.001 of the light, which for blue is at most 0.255 of a byte and
  // truncates to 0. Sorting by depth would put the nearer blue splat on top and swap the two
  // results.
  EXPECT_EQ(centre & 0xFF, uint32_t(0.999f * 255.0f));
  EXPECT_EQ((centre >> 16) & 0xFF, 0u);
}

TEST(CpuRaster, NothingVisible) {
  SplatData s;
  addSplat(s, {0, 0, -2}, 0, 20.0f, {1, 1, 1});
  addSplat(s, {std::nanf(""), 0, 2}, 0, 20.0f, {1, 1, 1});
  addSplat(s, {0, 0, 2}, 0, -20.0f, {1, 1, 1});  // transparent
  // The whole pixel is compared, so the alpha byte must be 0 as well as the colours.
  for (uint32_t p : renderCpu(s, identityCamera(), 8, 6)) EXPECT_EQ(p, 0u);
}

// The third path has another extension than the first two but the same stem, so it collides as
// well: once the extension is replaced, it no longer tells files apart.
TEST(EvaluationNames, CollisionsGetANumber) {
  Scene scene;
  for (const char* path : {"a/IMG_0001.JPG", "b/IMG_0001.JPG", "c/IMG_0001.png", "d/IMG_0001_2.jpg", "e/noext",
                           "f/IMG_0002.JPG"}) {
    SceneView view;
    view.image.image = path;
    scene.views.push_back(view);
  }
  EXPECT_EQ(evaluationImageNames(scene),
            (std::vector<std::string>{"IMG_0001.png", "IMG_0001_2.png", "IMG_0001_3.png", "IMG_0001_2_2.png",
                                      "noext.png", "IMG_0002.png"}));
}

TEST(Evaluation, AveragesAndSavedRendersOnTheCpu) {
  TempDir dir;
  Scene views;
  // A splat covering the view in white against a white target, and a black target.
  views.views.push_back(writeView(dir / "one" / "IMG_0001.JPG.png", 8, 6, 0xFFFFFFFFu));
  // Both files have the stem IMG_0001.JPG, as only the last extension is dropped, so the second
  // render is saved with _2.
  views.views.push_back(writeView(dir / "two" / "IMG_0001.JPG.png", 8, 6, 0xFF000000u));
  SplatData s;
  // By the radius formula of the first raster test this splat spans (4 + 3) * 50 * 0.5 / 1 = 175
  // pixels, far more than the 8 x 6 image.
  addSplat(s, {0, 0, 1}, std::log(50.0f), 20.0f, {1, 1, 1});
  std::ostringstream out;
  const EvaluationResult result = runEvaluation(s, nullptr, views, dir / "exports", true, 1000, out);
  const std::vector<uint32_t> render = renderCpu(s, identityCamera(), 8, 6);
  const std::vector<uint32_t> white(48, 0xFFFFFFFFu), black(48, 0xFF000000u);
  // Exact equality holds because the expectation sums in double and narrows once at the end, as
  // runEvaluation does.
  EXPECT_EQ(result.psnr, static_cast<float>((double(computePsnr(render, white)) + computePsnr(render, black)) / 2));
  EXPECT_EQ(result.ssim, static_cast<float>(
                             (double(computeSsim(render, white, 8, 6)) + computeSsim(render, black, 8, 6)) / 2));
  EXPECT_EQ(out.str(), "Eval iter 1000: PSNR " + formatFloat(result.psnr) + ", SSIM " + formatFloat(result.ssim) + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "exports" / "eval_1000" / "IMG_0001.JPG.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "exports" / "eval_1000" / "IMG_0001.JPG_2.png"));
}

TEST(Evaluation, EngineRendersAndPrintsStatistics) {
  TempDir dir;
  Scene views;
  views.views.push_back(writeView(dir / "a.png", 4, 4, 0xFF000000u));
  views.views.push_back(writeView(dir / "b.png", 4, 4, 0xFF000000u));
  FakeEngine engine;
  engine.stats.projectedSplats = 3;
  std::ostringstream out;
  const EvaluationResult result = runEvaluation(SplatData{}, &engine, views, dir / "x", false, 7, out);
  // The statistics must be fetched after each render and before the next one.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"render", "lastRenderStats", "render", "lastRenderStats"}));
  const std::vector<std::string> lines = testing::splitLines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("Eval render 1: projected 3 splats, 0 tile intersections")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Eval render 2: ")) << lines[1];
  // The fake's black render equals the black targets.
  EXPECT_EQ(result.psnr, 99.0f);
  EXPECT_EQ(lines[2], "Eval iter 7: PSNR 99, SSIM 1");
  // With saving off, not even the export folder may be created.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// Light that passes the splats shows the training background; scoring it over black would call a
// model trained over white wrong wherever it is right.
TEST(Evaluation, RendersOverTheTrainingBackground) {
  TempDir dir;
  Scene views;
  views.views.push_back(writeView(dir / "white.png", 6, 4, 0xFFFFFFFFu));
  std::ostringstream out;
  // An empty model renders as pure background. White on white has no error and scores the cap of
  // 99; the default black against white has a mean squared error of 1, which is 0 dB.
  EXPECT_EQ(runEvaluation(SplatData{}, nullptr, views, dir / "x", false, 1, out, Vec3{1, 1, 1}).psnr, 99.0f);
  EXPECT_EQ(runEvaluation(SplatData{}, nullptr, views, dir / "x", false, 1, out).psnr, 0.0f);

  // Records the background it is handed and passes the call on, to show that the colour reaches
  // the engine unchanged.
  struct BackgroundEngine : FakeEngine {
    std::vector<Vec3> backgrounds;
    std::vector<std::uint32_t> render(const SplatData& s, const Camera& c, std::uint32_t w, std::uint32_t h,
                                      Vec3 background) override {
      backgrounds.push_back(background);
      return FakeEngine::render(s, c, w, h, background);
    }
  } engine;
  runEvaluation(SplatData{}, &engine, views, dir / "x", false, 1, out, Vec3{0.25f, 0.5f, 1});
  ASSERT_EQ(engine.backgrounds.size(), 1u);
  EXPECT_EQ(engine.backgrounds[0].x, 0.25f);
  EXPECT_EQ(engine.backgrounds[0].y, 0.5f);
  EXPECT_EQ(engine.backgrounds[0].z, 1.0f);
}

TEST(Evaluation, EmptySceneAveragesZero) {
  std::ostringstream out;
  // Saving is on and the folder does not exist, yet nothing fails, because a scene without views
  // never reaches the write.
  runEvaluation(SplatData{}, nullptr, Scene{}, "/nonexistent", true, 12, out);
  EXPECT_EQ(out.str(), "Eval iter 12: PSNR 0, SSIM 0\n");
}

TEST(ProjectionProbe, CountsAndRanges) {
  TempDir dir;
  // The line break in the name must come out escaped, or the probe would print two lines.
  const SceneView view = writeView(dir / "probe\nname.png", 40, 20, 0xFF000000u);
  SplatData s;
  addSplat(s, {0, 0, 2}, 0, 0, {1, 1, 1});       // u = 20, v = 10
  addSplat(s, {0.9f, 0.8f, 1}, 0, 0, {1, 1, 1});   // u = 38, v = 18
  // u = 20 + 5 * 20 = 120 lies outside the 40 pixels. This splat raises visible to 3 but has no
  // part in the ranges or tiles.
  addSplat(s, {5, 0, 1}, 0, 0, {1, 1, 1});       // visible but off screen
  addSplat(s, {0, 0, -1}, 0, 0, {1, 1, 1});      // behind
  // fx = 20 / tan(45) = 20, fy = 10 / tan(45) = 10; 3 x 2 tiles.
  EXPECT_EQ(printLine(projectionProbe(s, view)),
            "Projection probe probe\\nname.png: visible 3, onscreen centers 2/4, active center tiles 2/6, "
            "x [20, 38], y [10, 18], depth [1, 2]");

  SceneView away = view;
  away.camera.rotation[0] = 0, away.camera.rotation[2] = 1;  // half a turn about y: looking along -z
  SplatData ahead;
  addSplat(ahead, {0, 0, 2}, 0, 0, {1, 1, 1});
  // With no centre on screen the printed line stops after the tiles and omits the ranges.
  EXPECT_EQ(printLine(projectionProbe(ahead, away)),
            "Projection probe probe\\nname.png: visible 0, onscreen centers 0/1, active center tiles 0/6");
}

}  // namespace
}  // namespace orvane
