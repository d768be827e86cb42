// The gesture handlers against the camera's target values: totals since the gesture began, the
// pitch limits, head-turn versus orbit, and changes without a recorded start.
#include <gtest/gtest.h>

#include <numbers>

#include "app/viewers/splat/gesture_navigation.h"

namespace nimbrel {
namespace {

void expectNear(Vec3 actual, Vec3 expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-5f);
  EXPECT_NEAR(actual.y, expected.y, 1e-5f);
  EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

// A camera looking along +z, with a different centre and eye so that a test can tell which of the
// two a gesture moved.
CameraState facingZ(CameraRotationMode mode) {
  CameraState camera;
  camera.cameraRotationMode = mode;
  camera.cameraYaw = 0;
  camera.cameraPitch = std::numbers::pi_v<float> / 2;
  camera.targetCenter = {1, 2, 3};
  camera.targetCameraPosition = {4, 5, 6};
  return camera;
}

// Checks direction, scale and choice of point together: 100 points at 0.005 make 0.5 units, and a
// drag to the right goes towards -x because that is the right-hand side when looking along +z.
TEST(GestureNavigation, TranslatingDragsMoveTheMovedPointInTheViewPlane) {
  struct Case {
    CameraRotationMode mode;
    float tx, ty;
    Vec3 delta;
  };
  for (const Case& c : {Case{CameraRotationMode::orbit, 100, 0, {-0.5f, 0, 0}},
                        Case{CameraRotationMode::orbit, 0, 100, {0, 0.5f, 0}},
                        Case{CameraRotationMode::headTurn, 100, -100, {-0.5f, -0.5f, 0}}}) {
    CameraState camera = facingZ(c.mode);
    GestureBookkeeping gestures;
    const bool headTurn = c.mode == CameraRotationMode::headTurn;
    const Vec3 start = headTurn ? camera.targetCameraPosition : camera.targetCenter;
    // The point that this mode must leave alone.
    const Vec3 other = headTurn ? camera.targetCenter : camera.targetCameraPosition;
    applyPan(camera, gestures, GesturePhase::began, 0, 0, true);
    EXPECT_FALSE(gestures.panInitialYaw);
    // A halfway step before the full one. If the handler added up its calls, 50 and then 100
    // points would move the point 0.75 units instead of 0.5.
    applyPan(camera, gestures, GesturePhase::changed, c.tx / 2, c.ty / 2, true);
    applyPan(camera, gestures, GesturePhase::changed, c.tx, c.ty, true);  // the total, not a sum
    expectNear(headTurn ? camera.targetCameraPosition : camera.targetCenter, start + c.delta);
    expectNear(headTurn ? camera.targetCenter : camera.targetCameraPosition, other);
  }
}

TEST(GestureNavigation, PlainDragsTurnAndClampThePitch) {
  CameraState camera = facingZ(CameraRotationMode::orbit);
  camera.targetCameraYaw = 0.7f;
  camera.targetCameraPitch = 1.0f;
  GestureBookkeeping gestures;
  applyPan(camera, gestures, GesturePhase::began, 0, 0, false);
  applyPan(camera, gestures, GesturePhase::changed, 100, 50, false);
  // The yaw falls with tx, 0.7 - 100 * 0.002 = 0.5, and the pitch rises with ty, 1.0 + 50 * 0.002
  // = 1.1.
  EXPECT_NEAR(camera.targetCameraYaw, 0.5f, 1e-6f);
  EXPECT_NEAR(camera.targetCameraPitch, 1.1f, 1e-6f);
  // Unclamped, this would give 1.0 - 20 = -19, and the opposite drag below 21, so both limits are
  // reached.
  applyPan(camera, gestures, GesturePhase::changed, 0, -10000, false);
  EXPECT_FLOAT_EQ(camera.targetCameraPitch, kMinPanPitch);
  applyPan(camera, gestures, GesturePhase::changed, 0, 10000, false);
  EXPECT_FLOAT_EQ(camera.targetCameraPitch, kMaxPanPitch);
  // The modifier pressed during a turning drag keeps it turning.
  applyPan(camera, gestures, GesturePhase::changed, 200, 0, true);
  // 0.7 - 200 * 0.002 = 0.3, again from the recorded yaw. The centre stays put because the began
  // recorded none to move from.
  EXPECT_NEAR(camera.targetCameraYaw, 0.3f, 1e-6f);
  expectNear(camera.targetCenter, {1, 2, 3});
}

// The opposite switch to the one in the turning drag: here only a centre was recorded, so without
// the modifier neither branch of applyPan applies.
TEST(GestureNavigation, ATranslatingDragStopsWhenTheModifierIsReleased) {
  CameraState camera = facingZ(CameraRotationMode::orbit);
  GestureBookkeeping gestures;
  applyPan(camera, gestures, GesturePhase::began, 0, 0, true);
  applyPan(camera, gestures, GesturePhase::changed, 100, 0, true);
  const CameraState before = camera;
  // Large totals on both axes, so that a wrongly taken branch would show in the centre, the yaw or
  // the pitch.
  applyPan(camera, gestures, GesturePhase::changed, 300, 300, false);
  expectNear(camera.targetCenter, before.targetCenter);
  EXPECT_EQ(camera.targetCameraYaw, before.targetCameraYaw);
  EXPECT_EQ(camera.targetCameraPitch, before.targetCameraPitch);
}

// Empty bookkeeping stands for a changed that arrives with no start. Each handler tests its
// recorded value before using it, and the pan is tried both ways because its two branches test
// different fields.
TEST(GestureNavigation, ChangesWithoutABeganChangeNothing) {
  CameraState camera = facingZ(CameraRotationMode::orbit);
  const CameraState before = camera;
  GestureBookkeeping gestures;
  applyPan(camera, gestures, GesturePhase::changed, 100, 100, false);
  applyPan(camera, gestures, GesturePhase::changed, 100, 100, true);
  applyPinch(camera, gestures, GesturePhase::changed, 2);
  applyRotation(camera, gestures, GesturePhase::changed, 1);
  expectNear(camera.targetCenter, before.targetCenter);
  EXPECT_EQ(camera.targetCameraYaw, before.targetCameraYaw);
  EXPECT_EQ(camera.cameraRoll, before.cameraRoll);
}

// Runs the pinch in both modes, since the mode decides which point moves, then checks the rotation
// on a camera of its own.
TEST(GestureNavigation, PinchMovesAlongTheViewAndRotationRolls) {
  for (const CameraRotationMode mode : {CameraRotationMode::orbit, CameraRotationMode::headTurn}) {
    CameraState camera = facingZ(mode);
    GestureBookkeeping gestures;
    const bool headTurn = mode == CameraRotationMode::headTurn;
    const Vec3 start = headTurn ? camera.targetCameraPosition : camera.targetCenter;
    applyPinch(camera, gestures, GesturePhase::began, 0);
    applyPinch(camera, gestures, GesturePhase::changed, 0.2f);
    // The magnification is a total as well: the point ends 0.5 along +z from its start, not 0.2 +
    // 0.5 = 0.7.
    applyPinch(camera, gestures, GesturePhase::changed, 0.5f);
    expectNear(headTurn ? camera.targetCameraPosition : camera.targetCenter, start + Vec3{0, 0, 0.5f});
  }
  CameraState camera;
  camera.cameraRoll = 0.3f;
  GestureBookkeeping gestures;
  applyRotation(camera, gestures, GesturePhase::began, 0);
  applyRotation(camera, gestures, GesturePhase::changed, 1);
  // 0.3 + 1 * 0.1 = 0.4, a tenth of the turn made by the fingers.
  EXPECT_NEAR(camera.cameraRoll, 0.4f, 1e-6f);
  EXPECT_EQ(camera.targetCameraRoll, 0);  // the current roll is set, not the target
}

// The camera starts with a centre, rolls and distance that differ from the start view, so those
// checks fail if resetView skips a value.
TEST(GestureNavigation, ResetViewSetsTheTargetsTheEyeInHeadTurnAndClearsTheRoll) {
  for (const CameraRotationMode mode : {CameraRotationMode::orbit, CameraRotationMode::headTurn}) {
    CameraState camera = facingZ(mode);
    camera.cameraRoll = 0.8f;
    camera.targetCameraRoll = 0.8f;
    camera.targetCameraDistance = 7;
    // A current eye unlike both the reset eye and the target eye shows whether resetView wrote it.
    camera.cameraPosition = {9, 9, 9};
    resetView(camera);
    expectNear(camera.targetCenter, {0, 0, 0});
    EXPECT_EQ(camera.targetCameraYaw, 0);
    EXPECT_FLOAT_EQ(camera.targetCameraPitch, std::numbers::pi_v<float> / 2);
    EXPECT_EQ(camera.targetCameraDistance, 1);
    EXPECT_EQ(camera.targetCameraRoll, 0);
    EXPECT_EQ(camera.cameraRoll, 0);
    if (mode == CameraRotationMode::headTurn) {
      // One unit behind the origin when looking along +z. Current and target eye must agree.
      expectNear(camera.cameraPosition, {0, 0, -1});
      expectNear(camera.targetCameraPosition, {0, 0, -1});
    } else {
      // In orbit mode resetView writes neither eye position, so both keep the values given above.
      expectNear(camera.cameraPosition, {9, 9, 9});
      expectNear(camera.targetCameraPosition, {4, 5, 6});
    }
  }
}

}  // namespace
}  // namespace nimbrel
