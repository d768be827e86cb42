/*
 * Feeds hand-placed splats and a simple forward camera to the start check and looks at its answer,
 * its error text and its sampling. Splats come from splatsAt or, for the large model, are built
 * inline; the scene has one view unless a test adds more.
 */
#include "orvane/train/start_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvane {
namespace {

SplatData splatsAt(std::initializer_list<Vec3> centres) {
  SplatData splats;
  for (const Vec3& c : centres) {
    // Ten floats per splat, the spacing splatPosition relies on; the check reads only the first
    // three.
    splats.transforms.insert(splats.transforms.end(), {c.x, c.y, c.z, 1, 0, 0, 0, -4, -4, -4});
    splats.sh.insert(splats.sh.end(), {0, 0, 0});
    splats.opacity.push_back(0);
  }
  return splats;
}

// A camera at the origin looking down +z with a 90-degree field of view.
Scene sceneLookingForward() {
  SceneView view;
  // acos(-1) / 2 is 90 degrees, whose half-angle tangent is 1, so a centre shifts by x / (2 z)
  // picture widths: {3, 0, 1} by 1.5, out of the picture.
  view.camera.fovX = view.camera.fovY = std::acos(-1.0) / 2;
  return Scene{{view}};
}

TEST(StartCheck, PassesWhenSomeSplatIsInSomeView) {
  const struct {
    const char* what;
    SplatData splats;
    bool inView;
  } cases[] = {
      {"ahead", splatsAt({{0, 0, 5}}), true},
      {"one of many ahead", splatsAt({{0, 0, -5}, {100, 0, 1}, {0.5f, -0.5f, 2}}), true},
      {"behind", splatsAt({{0, 0, -5}}), false},
      {"too close", splatsAt({{0, 0, 0.001f}}), false},
      {"outside the picture", splatsAt({{3, 0, 1}, {0, -3, 1}}), false},
      {"not finite", splatsAt({{NAN, 0, 5}, {0, INFINITY, 5}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(startInView(c.splats, sceneLookingForward()), c.inView) << c.what;
}

TEST(StartCheck, ACameraFarAwayFailsWithTheCounts) {
  Scene scene = sceneLookingForward();
  scene.views.push_back(scene.views.front());
  // From there both centres lie about 1e30 behind the camera, so neither view counts them as in
  // front.
  for (SceneView& v : scene.views) v.camera.position = {0, 0, 1e30f};
  try {
    requireStartInView(splatsAt({{0, 0, 5}, {1, 1, 5}}), scene);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "None of the 2 start splats is in view of any of the 2 training cameras: the dataset's camera poses "
                 "or intrinsics do not match its scene");
  }
  EXPECT_NO_THROW(requireStartInView(SplatData{}, scene));
  EXPECT_NO_THROW(requireStartInView(splatsAt({{0, 0, 5}}), Scene{}));
}

TEST(StartCheck, SamplesLargeModelsEvenly) {
  // Only one splat in 10,000 is in view, and it sits where the even sample falls.
  SplatData splats;
  for (int i = 0; i < 10000; ++i) {
    // The stride for 10000 splats is 3 and 9999 is a multiple of 3, so the visible splat has the
    // last index and is also the last one sampled.
    const Vec3 c = i == 9999 - 9999 % 3 ? Vec3{0, 0, 5} : Vec3{0, 0, -5};
    splats.transforms.insert(splats.transforms.end(), {c.x, c.y, c.z, 1, 0, 0, 0, -4, -4, -4});
    splats.sh.insert(splats.sh.end(), {0, 0, 0});
    splats.opacity.push_back(0);
  }
  EXPECT_TRUE(startInView(splats, sceneLookingForward()));
}

}  // namespace
}  // namespace orvane
