/*
 * Checks the matrix helpers against values worked out by hand and against properties that hold for
 * any correct result, such as unit length and right angles. Together the cases fix the
 * conventions: right-handed turns, a view along -z and depth from 0 to 1.
 */
#include "app/renderer/render_math.h"

#include <gtest/gtest.h>

#include <numbers>

namespace nimbrel {
namespace {

TEST(RenderMath, PerspectiveOfTheDefaultView) {
  const Mat4 p = perspective(75.0f * std::numbers::pi_v<float> / 180.0f, 1.0f, 0.01f, 20000.0f);
  // 1 / tan(37.5 degrees) = 1.3032254; the aspect of 1 makes the x scale the same.
  EXPECT_NEAR(p.at(1, 1), 1.3032254f, 1e-6f);
  EXPECT_NEAR(p.at(0, 0), 1.3032254f, 1e-6f);
  EXPECT_NEAR(p.at(2, 2), -1.0000005f, 1e-7f);
  EXPECT_EQ(p.at(3, 2), -1.0f);
  // View z = -near maps to depth 0 and z = -far to depth 1.
  auto depth = [&](float z) {
    const auto c = transformPoint(p, {0, 0, z});
    return c[2] / c[3];
  };
  EXPECT_NEAR(depth(-0.01f), 0.0f, 1e-6f);
  EXPECT_NEAR(depth(-20000.0f), 1.0f, 1e-6f);
}

TEST(RenderMath, LookAtDownTheZAxis) {
  const Mat4 v = lookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  Mat4 expected = Mat4::identity();
  expected.m[14] = -5;
  // Exact comparison works because the axes come out as whole units, and a -0 in the translation
  // equals 0.
  EXPECT_EQ(v, expected);
}

TEST(RenderMath, RotationsAreRightHanded) {
  // The axis has length 2 on purpose: without normalising it, the result would not be (0, 1, 0).
  const Vec3 r = rotate({1, 0, 0}, {0, 0, 2}, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(r.x, 0, 1e-6f);
  EXPECT_NEAR(r.y, 1, 1e-6f);
  const Mat4 m = rotationMatrix(std::numbers::pi_v<float> / 2, {0, 0, 1});
  const auto p = transformPoint(m, {1, 0, 0});
  EXPECT_NEAR(p[0], 0, 1e-6f);
  EXPECT_NEAR(p[1], 1, 1e-6f);
}

TEST(RenderMath, CameraBasisIsOrthonormal) {
  // The pitches stay off 0 and pi, where forward is parallel to y and no side axis exists.
  for (const auto& [yaw, pitch] : {std::pair{0.0f, 1.2566370f}, {0.7f, 0.3f}, {-2.0f, 2.5f}}) {
    const CameraBasis b = cameraBasis(yaw, pitch);
    EXPECT_NEAR(length(b.forward), 1, 1e-6f);
    EXPECT_NEAR(length(b.side), 1, 1e-6f);
    EXPECT_NEAR(length(b.up), 1, 1e-6f);
    EXPECT_NEAR(dot(b.forward, b.side), 0, 1e-6f);
    EXPECT_NEAR(dot(b.forward, b.up), 0, 1e-6f);
  }
  // Pitch pi/2 looks horizontally along +z at yaw 0.
  const Vec3 d = cameraBasis(0, std::numbers::pi_v<float> / 2).forward;
  EXPECT_NEAR(d.y, 0, 1e-6f);
  EXPECT_NEAR(d.z, 1, 1e-6f);
}

}  // namespace
}  // namespace nimbrel
