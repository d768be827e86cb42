/*
 * Moves a camera by keys and turns its state into view and model matrices. Input changes target
 * values; each update then glides the current values towards them, and the pose is built from the
 * current ones. In orbit mode the eye is derived from a centre and a distance, while in head-turn
 * mode the eye position is held directly. Switching modes therefore converts one form into the
 * other, for current and target values alike.
 */
#include "app/renderer/camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nimbrel {

namespace {

// The default of -1 for b means that there is no alternative key.
bool held(const KeyState& keysHeld, int a, int b = -1) {
  return keysHeld.count(a) != 0 || (b >= 0 && keysHeld.count(b) != 0);
}

// The combinations must be tested before shift alone, or they would never be reached. Control or
// option without shift leaves the base factor of 0.04.
float speedFactor(const KeyState& k) {
  const bool shift = held(k, keys::shiftLeft, keys::shiftRight);
  const bool control = held(k, keys::controlLeft, keys::controlRight);
  const bool option = held(k, keys::optionLeft, keys::optionRight);
  if (shift && control) return 10.0f;
  if (shift && option) return 1.0f;
  if (shift) return 0.1f;
  return 0.04f;
}

// Covers the fraction f of the remaining way: from 0 towards 10 with f at 0.25 gives 2.5, then
// 4.375.
template <typename T>
void glide(T& current, const T& target, float f) {
  current = current + f * (target - current);
}

}  // namespace

Vec3 viewDirection(float yaw, float pitch) { return cameraBasis(yaw, pitch).forward; }

// NaN and infinities give 1, zero and negative scales give 0.1, and 25 gives 10. The result is
// never zero, so modelSpacePoint can divide by it.
float clampedSceneScale(float scale) {
  if (!std::isfinite(scale)) return 1.0f;
  if (scale <= 0.1f) return 0.1f;
  if (scale > 10.0f) return 10.0f;
  return scale;
}

Mat4 modelMatrix(const CameraState& camera) {
  const float s = clampedSceneScale(camera.sceneScale);
  Mat4 scale = Mat4::identity();
  scale.m[0] = scale.m[5] = scale.m[10] = s;
  if (!camera.isOpenCV) return scale;
  // A half turn about x negates y and z. The scale is uniform, so the order of the two factors
  // does not affect the result.
  return rotationMatrix(std::numbers::pi_v<float>, {1, 0, 0}) * scale;
}

Vec3 modelSpacePoint(const CameraState& camera, Vec3 point) {
  return (1.0f / clampedSceneScale(camera.sceneScale)) * point;
}

Vec3 orbitEye(const CameraState& camera) {
  return camera.center - camera.cameraDistance * viewDirection(camera.cameraYaw, camera.cameraPitch);
}

// Shifts only the target that the current mode steers by; the visible position follows through the
// glide in updateCamera.
void moveTarget(CameraState& camera, Vec3 delta) {
  if (camera.cameraRotationMode == CameraRotationMode::orbit) {
    camera.targetCenter = camera.targetCenter + delta;
  } else {
    camera.targetCameraPosition = camera.targetCameraPosition + delta;
  }
}

bool updateCamera(CameraState& camera, const KeyState& k, double now) {
  camera.lastFlyFrameTime = now;
  const bool forward = held(k, keys::w, keys::up);
  const bool back = held(k, keys::s, keys::down);
  const bool left = held(k, keys::a, keys::left);
  const bool right = held(k, keys::d, keys::right);
  const bool down = held(k, keys::q);
  const bool up = held(k, keys::e);
  const bool moving = forward || back || left || right || down || up;
  if (!moving) {
    // Zero marks that no movement is under way, so the next key press does not count the idle time
    // as a step.
    camera.lastMoveTime = 0;
  } else {
    // The first moving frame has no earlier time and takes 0.016. Later steps are capped at 0.05,
    // so a long stall cannot throw the camera far. At the base factor the first step is 0.04 *
    // 0.016 * 60 = 0.0384 units.
    const double dt =
        camera.lastMoveTime == 0 ? 0.016 : std::min(now - camera.lastMoveTime, 0.05);
    camera.lastMoveTime = now;
    const float speed = speedFactor(k) * static_cast<float>(dt) * 60.0f;
    const CameraBasis basis = cameraBasis(camera.cameraYaw, camera.cameraPitch);
    if (forward) moveTarget(camera, speed * basis.forward);
    if (back) moveTarget(camera, -speed * basis.forward);
    if (left) moveTarget(camera, speed * basis.side);
    if (right) moveTarget(camera, -speed * basis.side);
    if (down) moveTarget(camera, -speed * basis.up);
    if (up) moveTarget(camera, speed * basis.up);
  }

  // The factor climbs by a fixed step per call until it reaches the operational value, so lowering
  // it makes the following glides start gently.
  if (camera.dampingFactor < kOperationalDampingFactor) camera.dampingFactor += kDampingLerpRate;
  const float f = camera.dampingFactor;
  glide(camera.cameraDistance, camera.targetCameraDistance, f);
  glide(camera.center, camera.targetCenter, f);
  glide(camera.cameraPosition, camera.targetCameraPosition, f);
  glide(camera.cameraYaw, camera.targetCameraYaw, f);
  glide(camera.cameraPitch, camera.targetCameraPitch, f);
  glide(camera.cameraRoll, camera.targetCameraRoll, f);
  // Tells whether movement keys are held; it can be false while the values are still gliding.
  return moving;
}

CameraPose cameraPose(const CameraState& camera) {
  CameraPose pose;
  if (camera.cameraRotationMode == CameraRotationMode::orbit) {
    pose.eye = orbitEye(camera);
    pose.target = camera.center;
  } else {
    pose.eye = camera.cameraPosition;
    pose.target = pose.eye + std::max(camera.cameraDistance, kMinHeadTurnLookDistance) *
                                 viewDirection(camera.cameraYaw, camera.cameraPitch);
  }
  const Vec3 dir = normalize(pose.target - pose.eye);
  // When looking almost straight along y, the usual up vector is nearly parallel to the view
  // direction and gives lookAt no usable side axis, so z takes over.
  const Vec3 baseUp = std::fabs(dir.y) > 0.99f ? Vec3{0, 0, 1} : Vec3{0, -1, 0};
  pose.view = lookAt(pose.eye, pose.target, rotate(baseUp, dir, camera.cameraRoll));
  pose.model = modelMatrix(camera);
  return pose;
}

bool setSceneScale(CameraState& camera, float scale) {
  const float clamped = clampedSceneScale(scale);
  // The comparison follows the clamp, so asking for 12 when the scale is already 10 reports no
  // change.
  if (!(std::fabs(clamped - camera.sceneScale) > 0.0001f)) return false;
  camera.sceneScale = clamped;
  return true;
}

bool setCameraRotationMode(CameraState& camera, CameraRotationMode mode) {
  if (mode == camera.cameraRotationMode) return false;
  if (mode == CameraRotationMode::headTurn) {
    // Places the head-turn eye where orbitEye puts it. The target gets the same conversion from
    // its own values, so a glide in progress carries on.
    camera.cameraPosition =
        camera.center - camera.cameraDistance * viewDirection(camera.cameraYaw, camera.cameraPitch);
    camera.targetCameraPosition =
        camera.targetCenter - camera.targetCameraDistance *
                                  viewDirection(camera.targetCameraYaw, camera.targetCameraPitch);
  } else {
    // Puts the orbit centre at the point that cameraPose looks at in head-turn mode, with the same
    // minimum distance.
    camera.center = camera.cameraPosition + std::max(camera.cameraDistance, kMinHeadTurnLookDistance) *
                                                viewDirection(camera.cameraYaw, camera.cameraPitch);
    camera.targetCenter =
        camera.targetCameraPosition +
        std::max(camera.targetCameraDistance, kMinHeadTurnLookDistance) *
            viewDirection(camera.targetCameraYaw, camera.targetCameraPitch);
  }
  camera.cameraRotationMode = mode;
  return true;
}

// Returns nothing when the state already matches. Entering from orbit switches to head-turn and
// remembers orbit; leaving clears the joystick input and restores the remembered mode.
std::optional<FlyModeChange> setFlyModeActive(CameraState& camera, bool active) {
  if (active == camera.isFlyGestureActive) return std::nullopt;
  camera.isFlyGestureActive = active;
  FlyModeChange change{active, false};
  if (active) {
    if (camera.cameraRotationMode == CameraRotationMode::orbit) {
      camera.preFlyCameraMode = CameraRotationMode::orbit;
      change.modeChanged = setCameraRotationMode(camera, CameraRotationMode::headTurn);
    } else {
      // Already in head-turn, so there is no mode to restore on leaving.
      camera.preFlyCameraMode.reset();
    }
  } else {
    camera.flyJoystickInput[0] = camera.flyJoystickInput[1] = 0;
    camera.flyMovementDirection[0] = camera.flyMovementDirection[1] = 0;
    camera.flyMovementMagnitude = 0;
    camera.isFlyJoystickTouchActive = false;
    // If the mode was switched back during flight, it already matches and no second conversion is
    // made.
    if (camera.preFlyCameraMode && *camera.preFlyCameraMode != camera.cameraRotationMode) {
      change.modeChanged = setCameraRotationMode(camera, *camera.preFlyCameraMode);
    }
    camera.preFlyCameraMode.reset();
  }
  camera.lastFlyFrameTime = 0;
  return change;
}

}  // namespace nimbrel
