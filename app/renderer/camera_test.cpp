/*
 * Exercises the camera's free functions on plain CameraState values, with the held keys and the
 * media time passed in, so the outcome depends on no real clock or input device. The cases begin
 * from the default state, change a few fields or switch the mode, then run one update or a
 * simulated stretch of frames. Target fields show what the keys did, current fields show what
 * damping did, and the two must be read apart, since one update can change both.
 */
#include "app/renderer/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel {
namespace {

// The tolerance bounds each component by itself, not the distance between the points, so a failure
// names the axis that is off.
void expectNear(Vec3 a, Vec3 b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

// Runs the per-frame update at `fps` for `seconds` with `keysHeld`, from media time 10 s.
void hold(CameraState& camera, const KeyState& keysHeld, double fps, double seconds) {
  // Rounding keeps the frame count right when the product lands just below a whole number; 120 fps
  // for 1 s gives 120 frames, at times 10 to 10 + 119/120.
  const int frames = static_cast<int>(std::lround(fps * seconds));
  for (int f = 0; f < frames; ++f) updateCamera(camera, keysHeld, 10.0 + f / fps);
}

// The default positions are stored as literals and must agree with the angles beside them: pitch
// 0.4 pi looks along (0, 0.309, 0.951), so the eye is (0, -2, 0) minus that, or (0, -2.309,
// -0.951).
TEST(Camera, StartPoseIsTheOrbitOfTheStartValues) {
  const CameraState camera;
  expectNear(orbitEye(camera), camera.cameraPosition, 1e-6f);
  CameraState target;
  // orbitEye reads only the current fields, so the target pose is copied into them; distance and
  // yaw already have equal defaults in both poses.
  target.center = target.targetCenter;
  target.cameraPitch = target.targetCameraPitch;
  expectNear(orbitEye(target), camera.targetCameraPosition, 1e-6f);
}

TEST(Camera, HoldingWForOneSecondMovesTheTarget) {
  CameraState camera;
  camera.cameraPitch = camera.targetCameraPitch;  // no glide, so every step has one direction
  const Vec3 forward = viewDirection(camera.cameraYaw, camera.cameraPitch);
  hold(camera, {keys::w}, 120, 1.0);
  // 0.04 x 60 per second of held time; the first frame counts 0.016 s.
  const float expected = 0.04f * 60.0f * (0.016f + 119.0f / 120.0f);
  // targetCenter starts at the origin, so its length is the distance travelled: 2.4 x 1.00767 =
  // 2.418, which also lies within 0.03 of the nominal 2.4 below.
  EXPECT_NEAR(length(camera.targetCenter), expected, 1e-4f);
  EXPECT_GT(dot(camera.targetCenter, forward), 0.99f * expected);
  EXPECT_NEAR(expected, 2.4f, 0.03f);
}

TEST(Camera, ModifiersSetTheSpeed) {
  struct Case {
    KeyState held;
    float factor;
  };
  // Control alone leaves the base 0.04, shift gives 0.1, shift with option 1, and shift with
  // control 10, even when option is held as well. Left and right modifiers are mixed because
  // either side must count.
  const Case cases[] = {
      {{keys::up}, 0.04f},
      {{keys::w, keys::controlLeft}, 0.04f},
      {{keys::w, keys::shiftRight}, 0.1f},
      {{keys::w, keys::shiftLeft, keys::optionRight}, 1.0f},
      {{keys::w, keys::shiftLeft, keys::controlRight}, 10.0f},
      {{keys::w, keys::shiftLeft, keys::controlLeft, keys::optionLeft}, 10.0f},
  };
  for (const Case& c : cases) {
    // A new state per case has lastMoveTime 0, so its only frame counts as 0.016 s whatever `now`
    // is; the shift case moves 0.1 x 0.016 x 60 = 0.096.
    CameraState camera;
    EXPECT_TRUE(updateCamera(camera, c.held, 5.0));
    EXPECT_NEAR(length(camera.targetCenter), c.factor * 0.016f * 60.0f, 1e-5f) << c.factor;
  }
}

TEST(Camera, OppositeKeysCancelAndReleasingResetsTheMoveClock) {
  CameraState camera;
  hold(camera, {keys::w, keys::s, keys::a, keys::d, keys::q, keys::e}, 60, 0.5);
  expectNear(camera.targetCenter, {0, 0, 0}, 1e-5f);
  // An update without keys must put the clock back to 0, the value of a fresh state, so that the
  // next press again starts with a 0.016 s step instead of the whole pause.
  EXPECT_FALSE(updateCamera(camera, {}, 20.0));
  EXPECT_EQ(camera.lastMoveTime, 0);
}

TEST(Camera, HeadTurnKeysMoveThePosition) {
  CameraState camera;
  setCameraRotationMode(camera, CameraRotationMode::headTurn);
  // Both values are taken after the switch, because the switch itself converts the target pose.
  // One step is 0.04 x 0.016 x 60 = 0.0384, above the 0.03 asked for below.
  const Vec3 before = camera.targetCameraPosition;
  const Vec3 centre = camera.targetCenter;
  updateCamera(camera, {keys::e}, 1.0);
  EXPECT_GT(length(camera.targetCameraPosition - before), 0.03f);
  EXPECT_EQ(camera.targetCenter, centre);
}

TEST(Camera, DampingGlidesAndRisesToItsOperationalValue) {
  CameraState camera;
  // The factor rises before it is used: the pitch moves 0.0011 x 0.31416 = 0.000346, while the old
  // 0.001 would give 0.000314, a gap far wider than the 1e-6 tolerance.
  updateCamera(camera, {}, 1.0);
  EXPECT_FLOAT_EQ(camera.dampingFactor, 0.0011f);
  // current += f x (target - current) for the pitch.
  EXPECT_NEAR(camera.cameraPitch, 1.2566370f + 0.0011f * (1.5707962f - 1.2566370f), 1e-6f);
  // Every call passes the same time, so the rise has to come from the number of frames. At the
  // first frame's 0.0001 a step, 0.05 is 489 frames away, and 600 leave a margin.
  for (int i = 0; i < 600; ++i) updateCamera(camera, {}, 1.0);
  EXPECT_NEAR(camera.dampingFactor, 0.05f, 1e-4f);
  const float settled = camera.dampingFactor;
  updateCamera(camera, {}, 1.0);
  // Exact equality shows that the factor stops at its limit and neither creeps on nor swings
  // around it.
  EXPECT_EQ(camera.dampingFactor, settled);
}

TEST(Camera, SceneScaleClampsAndIgnoresTinyChanges) {
  struct Case {
    float in;
    float stored;
    bool changed;
  };
  // The change is judged after clamping: NaN turns into 1.0, which equals the stored scale and so
  // reports false. 1.00005 differs by less than 0.0001 and must leave the stored 1.0 untouched.
  const Case cases[] = {{0.05f, 0.1f, true},  {50.0f, 10.0f, true},
                        {std::numeric_limits<float>::quiet_NaN(), 1.0f, false},
                        {1.00005f, 1.0f, false}, {2.5f, 2.5f, true}};
  for (const Case& c : cases) {
    CameraState camera;
    EXPECT_EQ(setSceneScale(camera, c.in), c.changed) << c.in;
    EXPECT_EQ(camera.sceneScale, c.stored) << c.in;
  }
}

TEST(Camera, ModelMatrixScalesAndFlips) {
  CameraState camera;
  camera.sceneScale = 2.0f;
  camera.isOpenCV = true;
  // The half turn about x negates y and z, giving (1, -2, -3), and the scale doubles that.
  // modelSpacePoint below undoes the scale only, so its signs stay.
  const auto p = transformPoint(modelMatrix(camera), {1, 2, 3});
  EXPECT_NEAR(p[0], 2, 1e-5f);
  EXPECT_NEAR(p[1], -4, 1e-5f);
  EXPECT_NEAR(p[2], -6, 1e-5f);
  expectNear(modelSpacePoint(camera, {2, 4, 6}), {1, 2, 3}, 1e-6f);
}

TEST(Camera, ModeSwitchWithZeroDistanceKeepsThePivotInFront) {
  CameraState camera;
  // Both distances are zeroed because a mode switch converts the current and the target pose
  // alike.
  camera.cameraDistance = 0;
  camera.targetCameraDistance = 0;
  ASSERT_TRUE(setCameraRotationMode(camera, CameraRotationMode::headTurn));
  EXPECT_FALSE(setCameraRotationMode(camera, CameraRotationMode::headTurn));
  const Vec3 eye = camera.cameraPosition;
  ASSERT_TRUE(setCameraRotationMode(camera, CameraRotationMode::orbit));
  // At distance zero the pivot would coincide with the eye and leave no look direction, so the way
  // back to orbit must place it 0.001 ahead along the view.
  expectNear(camera.center - eye, 0.001f * viewDirection(camera.cameraYaw, camera.cameraPitch), 1e-6f);
}

TEST(Camera, StraightDownViewStaysDefined) {
  CameraState camera;
  camera.cameraPitch = 0;  // looking along +y
  const CameraPose pose = cameraPose(camera);
  // Looking along y is the case where a lookAt with an up vector on that axis gets a zero cross
  // product, and normalising it would yield NaN.
  for (const float v : pose.view.m) EXPECT_TRUE(std::isfinite(v));
  // Finite values alone would let an all-zero axis pass, so these three entries must also form a
  // unit vector.
  EXPECT_NEAR(pose.view.at(0, 0) * pose.view.at(0, 0) + pose.view.at(0, 1) * pose.view.at(0, 1) +
                  pose.view.at(0, 2) * pose.view.at(0, 2),
              1.0f, 1e-5f);
}

TEST(Camera, FlyModeRemembersTheEarlierMode) {
  CameraState orbit;
  auto entered = setFlyModeActive(orbit, true);
  ASSERT_TRUE(entered);
  EXPECT_TRUE(entered->modeChanged);
  EXPECT_EQ(orbit.cameraRotationMode, CameraRotationMode::headTurn);
  EXPECT_FALSE(setFlyModeActive(orbit, true));
  // A leftover magnitude is planted here to show that leaving fly mode clears it.
  orbit.flyMovementMagnitude = 3;
  ASSERT_TRUE(setFlyModeActive(orbit, false));
  EXPECT_EQ(orbit.cameraRotationMode, CameraRotationMode::orbit);
  EXPECT_EQ(orbit.flyMovementMagnitude, 0);

  // Entered from head-turn, fly mode has no rotation mode to switch, so leaving it must not fall
  // back to orbit.
  CameraState headTurn;
  setCameraRotationMode(headTurn, CameraRotationMode::headTurn);
  setFlyModeActive(headTurn, true);
  const auto left = setFlyModeActive(headTurn, false);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->modeChanged);
  EXPECT_EQ(headTurn.cameraRotationMode, CameraRotationMode::headTurn);
}

}  // namespace
}  // namespace nimbrel
