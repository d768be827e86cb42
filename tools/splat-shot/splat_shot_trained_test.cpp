// splat-shot of a trained scene: the synthetic dataset trained for a few steps by the real
// trainer, shot from a held-out camera and compared with the trainer's own evaluation render of
// that camera. The renderer's field of view is fixed (75 degrees vertically), so the shot is made
// larger with the dataset's focal length in pixels and its centre cut out at the dataset's size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shaders/shader_library.h"
#include "tools/splat-shot/splat_shot.h"
#include "app/test-scenes/trained_scene.h"
#include "platform/compute/device.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

double psnr(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      for (const int shift : {16, 8, 0}) {
        const double d = ((p >> shift) & 0xff) - double((q >> shift) & 0xff);
        sum += d * d;
      }
    }
  }
  const double mse = sum / (3.0 * a.width() * a.height());
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

// Measured on this scene (60 steps, seed 3, held-out view 1, the trainer on one PoCL worker so the
// scene is the same on every run): 18.2 dB. The two draws differ by design: the renderer blends in
// linear light into an sRGB target and shows its sky where the splats leave the frame open, the
// trainer blends the stored values on black. The same scene from a camera turned by 0.4 rad
// measures 15.4 dB.
constexpr double kPsnrFloor = 17.0;
// A RAD file made from the scene's PLY against the PLY's own shot (the RAD keeps quantised values):
// read whole, 34.6 to 37.2 dB over the trained scenes seen. Streamed, the cut is made with the
// paged road's coarser LOD scale, so where merged nodes stand in for leaves depends on the scene:
// 27.9 to 39.2 dB.
constexpr double kRadPsnrFloor = 30.0;
constexpr double kStreamedRadPsnrFloor = 25.0;

TEST(SplatShotTrained, ShotOfATrainedSceneMatchesTheTrainersOwnRender) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "splat-shot-trained-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string log;
  const std::optional<TrainedScene> trained = trainSyntheticScene(dir, log);
  ASSERT_TRUE(trained) << log;
  const QImage reference(QString::fromStdString(trained->heldOutRender.string()));
  ASSERT_FALSE(reference.isNull());

  const HeldOutCamera& camera = trained->camera;
  ASSERT_EQ(reference.size(), QSize(camera.width, camera.height));
  // The shot's height gives the dataset's focal length at the renderer's 75 degrees; both
  // margins stay even so the centres coincide.
  int height = static_cast<int>(std::lround(2 * camera.focal * std::tan(37.5 * std::acos(-1.0) / 180)));
  height += (height - camera.height) % 2;
  const int width = camera.width + (height - camera.height);
  ShotOptions options;
  options.file = trained->ply.string();
  options.output = (dir / "shot.png").string();
  options.width = width;
  options.height = height;
  options.quality = 5;
  options.eye = camera.eye;
  options.target = camera.target;
  options.up = camera.up;
  ASSERT_EQ(runSplatShot(options), 0);
  const QImage shot(QString::fromStdString(options.output));
  ASSERT_EQ(shot.size(), QSize(width, height));
  const QImage centre = shot.copy((width - camera.width) / 2, (height - camera.height) / 2, camera.width,
                                  camera.height);
  centre.save(QString::fromStdString((dir / "shot-centre.png").string()));
  const double measured = psnr(centre, reference);
  std::printf("splat-shot against the trainer's render: PSNR %.2f dB\n", measured);
  EXPECT_GT(measured, kPsnrFloor);

  // The same comparison against a camera turned slightly away fails: the floor tells views apart.
  options.target = camera.target + 0.4f * normalize(cross(camera.target - camera.eye, camera.up));
  options.output = (dir / "turned.png").string();
  ASSERT_EQ(runSplatShot(options), 0);
  const QImage turned = QImage(QString::fromStdString(options.output))
                            .copy((width - camera.width) / 2, (height - camera.height) / 2, camera.width,
                                  camera.height);
  const double turnedPsnr = psnr(turned, reference);
  std::printf("a camera turned by 0.4 rad: PSNR %.2f dB\n", turnedPsnr);
  EXPECT_LT(turnedPsnr, kPsnrFloor);

  // The trained PLY converted to RAD by the app's converter draws like the PLY, read whole and
  // streamed through one page.
  const fs::path rad = dir / "trained.rad";
  const std::string convert = std::string(NIMBREL_BIN_DIR) + "/rad-convert '" + trained->ply.string() + "' '" +
                              rad.string() + "' > /dev/null";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  options.target = camera.target;
  options.file = rad.string();
  for (const std::optional<int> pages : {std::optional<int>{}, std::optional<int>{1}}) {
    options.radPages = pages;
    options.output = (dir / (pages ? "rad-paged.png" : "rad-whole.png")).string();
    ASSERT_EQ(runSplatShot(options), 0);
    const QImage radShot(QString::fromStdString(options.output));
    ASSERT_EQ(radShot.size(), shot.size());
    const double radPsnr = psnr(radShot, shot);
    std::printf("RAD %s against the PLY's shot: PSNR %.2f dB\n", pages ? "streamed" : "whole", radPsnr);
    EXPECT_GT(radPsnr, pages ? kStreamedRadPsnrFloor : kRadPsnrFloor) << (pages ? "streamed" : "whole");
  }
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  nimbrel::setShaderLibraryPath(std::filesystem::path(NIMBREL_BIN_DIR) / "shaders/NimbrelStudioShaders.cl");
  // The OpenCL driver sets variables of its own when it first lists its devices: here, before any
  // thread, as the app does.
  static_cast<void>(compute::chooseDevice());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
