#include "orvane/train/cpu_step.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane/train/pinhole.h"

namespace orvane {
namespace {

// A 4 x 4 image whose pixel (x, y) has red 16 * x, green 16 * y and blue 200.
Image gradient() {
  Image image;
  image.width = 4, image.height = 4;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) image.rgba.insert(image.rgba.end(), {uint8_t(16 * x), uint8_t(16 * y), 200, 255});
  }
  return image;
}

// An identity camera at the origin with a 90 degree field of view: fx = fy = 2 on 4 pixels.
Camera identityCamera() {
  Camera camera;
  camera.fovX = camera.fovY = M_PI / 2;
  return camera;
}

SplatData splatsAt(const std::vector<Vec3>& positions) {
  SplatData s;
  s.shDegree = 1;
  for (const Vec3& p : positions) {
    s.transforms.insert(s.transforms.end(), {p.x, p.y, p.z, 1, 0, 0, 0, 0, 0, 0});
    s.sh.insert(s.sh.end(), 12, 0.0f);
    s.opacity.push_back(0);
  }
  return s;
}

TEST(CpuStep, MovesDcTowardsThePixelUnderTheCentre) {
  // Centre at (0.5, -0.5, 1): u = 2 + 0.5 * 2 = 3, v = 2 - 1 = 1, pixel (3, 1).
  SplatData s = splatsAt({{0.5f, -0.5f, 1.0f}});
  const TrainStepResult result = cpuTrainStep(s, gradient(), identityCamera(), 0.5);
  const float wanted[3] = {48 / 255.0f, 16 / 255.0f, 200 / 255.0f};
  float loss = 0;
  for (int c = 0; c < 3; ++c) {
    const float error = 0.5f - wanted[c];
    EXPECT_FLOAT_EQ(s.sh[c], error * (-0.5f * kShC0));
    loss += std::fabs(error);
  }
  EXPECT_EQ(result.visible, 1u);
  EXPECT_FLOAT_EQ(result.loss, loss / 3);
  for (int k = 3; k < 12; ++k) EXPECT_EQ(s.sh[k], 0.0f);  // only the DC term moves

  // Repeated steps converge on the pixel's colour.
  for (int i = 0; i < 2000; ++i) cpuTrainStep(s, gradient(), identityCamera(), 0.5);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(0.5f + kShC0 * s.sh[c], wanted[c], 1e-3);
}

TEST(CpuStep, SplatsOffTheImageAreLeftAlone) {
  const float nan = std::nanf("");
  // Behind, too close, off the left edge, exactly at the right edge, non-finite.
  SplatData s = splatsAt({{0, 0, -1}, {0, 0, 0.01f}, {-1.5f, 0, 1}, {1, 0, 1}, {nan, 0, 1}});
  const std::vector<float> before = s.sh;
  const TrainStepResult result = cpuTrainStep(s, gradient(), identityCamera(), 0.5);
  EXPECT_EQ(result.visible, 0u);
  EXPECT_EQ(result.loss, 0.0f);
  EXPECT_EQ(s.sh, before);
}

TEST(CpuStep, PixelAtTheLastRowAndColumn) {
  // u = 2 + 0.999 * 2 just below 4: column 3.
  SplatData s = splatsAt({{0.999f, 0.999f, 1.0f}});
  const TrainStepResult result = cpuTrainStep(s, gradient(), identityCamera(), 0.0);
  EXPECT_EQ(result.visible, 1u);
  EXPECT_FLOAT_EQ(result.loss, (std::fabs(0.5f - 48 / 255.0f) + std::fabs(0.5f - 48 / 255.0f) +
                                std::fabs(0.5f - 200 / 255.0f)) / 3);
}

TEST(Pinhole, FocalFromFieldOfView) {
  Camera camera = identityCamera();
  camera.cx = 0.25f;
  const Pinhole p = Pinhole::of(camera, 8, 4);
  EXPECT_FLOAT_EQ(p.fx, 4.0f);
  EXPECT_FLOAT_EQ(p.fy, 2.0f);
  EXPECT_EQ(p.ppx, 2.0f);
  EXPECT_EQ(p.ppy, 2.0f);
}

}  // namespace
}  // namespace orvane
