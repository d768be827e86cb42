#include "app/viewers/panorama/pano_camera.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/viewers/panorama/pano_sphere_view.h"

namespace nimbrel::viewers {
namespace {

TEST(PanoCamera, FieldOfViewFollowsTheViewsShape) {
  struct Case {
    double width, height;
    PanoFieldOfView fov;
  };
  const Case cases[] = {{800, 1200, {60, false}}, {1200, 800, {80, true}}, {800, 800, {80, true}},
                        {0, 0, {80, true}},         {0, 500, {80, true}},    {500, 0, {80, true}}};
  for (const Case& c : cases) {
    EXPECT_EQ(applyPanoCameraFieldOfView(c.width, c.height), c.fov) << c.width << "x" << c.height;
  }
  // 60 degrees across a portrait width is a wider angle across its height.
  EXPECT_NEAR(verticalFieldOfViewDegrees({60, false}, 800, 1200),
              2 * std::atan(std::tan(M_PI / 6) * 1.5) * 180 / M_PI, 1e-9);
  EXPECT_EQ(verticalFieldOfViewDegrees({80, true}, 1200, 800), 80);
}

TEST(PanoCamera, DraggingTurnsAndClampsThePitch) {
  const double limit = kPanoPitchLimit;
  EXPECT_NEAR(limit, 85 * M_PI / 180, 1e-15);
  struct Case {
    PanoLook settled;
    double dx, dy;
    PanoLook expected;
  };
  const Case cases[] = {
      {{0, 0}, 100, 0, {-0.5, 0}},          // right turns by -0.5 yaw
      {{0, 0}, 0, 100, {0, -0.5}},          // down lowers the pitch
      {{0, 0}, 0, -1000, {0, limit}},       // far up stops at the limit
      {{0, 0}, 0, 1000, {0, -limit}},       // far down too
      {{0, limit}, 0, 100, {0, limit - 0.5}},  // from the limit back down at once
      {{-40, 0}, 1000, 0, {-45, 0}},        // yaw is never wrapped
  };
  for (const Case& c : cases) {
    PanoLook look = lookAfterDrag(c.settled, c.dx, c.dy);
    EXPECT_NEAR(look.yaw, c.expected.yaw, 1e-12);
    EXPECT_NEAR(look.pitch, c.expected.pitch, 1e-12);
  }
  // Within one drag, the overshoot past the limit is undone first.
  PanoLook overshoot = lookAfterDrag({0, 0}, 0, -400);  // 2.0 rad asked, held at the limit
  EXPECT_EQ(overshoot.pitch, limit);
  PanoLook back = lookAfterDrag({0, 0}, 0, -300);  // same drag moved back by 100 points
  EXPECT_EQ(back.pitch, limit);
}

TEST(PanoCamera, SphereMeshPutsThePictureCentreAheadAndItsRightOnTheRight) {
  const PanoSphereMesh mesh = makePanoSphereMesh(8, 10);
  auto find = [&](float u, float v) -> const float* {
    for (std::size_t i = 0; i < mesh.vertices.size(); i += 5) {
      if (std::abs(mesh.vertices[i + 3] - u) < 1e-6 && std::abs(mesh.vertices[i + 4] - v) < 1e-6) {
        return &mesh.vertices[i];
      }
    }
    return nullptr;
  };
  const float* ahead = find(0.5f, 0.5f);
  ASSERT_TRUE(ahead);
  EXPECT_NEAR(ahead[0], 0, 1e-5);
  EXPECT_NEAR(ahead[1], 0, 1e-5);
  EXPECT_NEAR(ahead[2], -10, 1e-5);
  const float* right = find(0.75f, 0.5f);
  ASSERT_TRUE(right);
  EXPECT_NEAR(right[0], 10, 1e-5);
  const float* top = find(0.5f, 0.0f);
  ASSERT_TRUE(top);
  EXPECT_NEAR(top[1], 10, 1e-5);
  EXPECT_EQ(mesh.indices.size(), std::size_t(8 * 4 * 6));
  for (unsigned index : mesh.indices) EXPECT_LT(index, mesh.vertices.size() / 5);
}

}  // namespace
}  // namespace nimbrel::viewers
