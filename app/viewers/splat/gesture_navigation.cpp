/*
 * Turns the phases of drags, pinches and rotations into camera values. A began stores the starting
 * value in the caller's GestureBookkeeping, each changed recomputes from it, and ended writes
 * nothing. Drags and pinches write targets, while a rotation writes the current roll. Whether the
 * eye or the centre moves follows the rotation mode at each call.
 */
#include "app/viewers/splat/gesture_navigation.h"

#include <algorithm>
#include <numbers>

namespace nimbrel {
namespace {

bool isHeadTurn(const CameraState& camera) {
  return camera.cameraRotationMode == CameraRotationMode::headTurn;
}

Vec3 movedPoint(const CameraState& camera) {
  return isHeadTurn(camera) ? camera.targetCameraPosition : camera.targetCenter;
}

void setMovedPoint(CameraState& camera, Vec3 point) {
  if (isHeadTurn(camera)) {
    camera.targetCameraPosition = point;
  } else {
    camera.targetCenter = point;
  }
}

}  // namespace

void applyPan(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float tx, float ty,
              bool translating) {
  if (phase == GesturePhase::began) {
    if (translating) {
      gestures.panInitialCenter = movedPoint(camera);
      // Clearing the other kind's start fixes the drag's kind until the next began: applyPan finds
      // no yaw to turn from if translating goes false midway.
      gestures.panInitialYaw.reset();
      gestures.panInitialPitch.reset();
    } else {
      gestures.panInitialYaw = camera.targetCameraYaw;
      gestures.panInitialPitch = camera.targetCameraPitch;
      gestures.panInitialCenter.reset();
    }
    return;
  }
  if (phase != GesturePhase::changed) return;
  if (gestures.panInitialCenter && translating) {
    const Vec3 f = viewDirection(camera.cameraYaw, camera.cameraPitch);
    const Vec3 r = normalize(cross(f, {0, 1, 0}));
    // Looking along +z, r is (-1, 0, 0) and u is (0, -1, 0). As u points down, ty is subtracted to
    // make an upward drag raise the point.
    const Vec3 u = normalize(cross(f, r));
    setMovedPoint(camera, *gestures.panInitialCenter + kPanTranslationPerPoint * (tx * r - ty * u));
  } else if (gestures.panInitialYaw && gestures.panInitialPitch) {
    camera.targetCameraYaw = *gestures.panInitialYaw - tx * kPanRadiansPerPoint;
    // Only the result is clamped, so a drag that overshot a limit must first come back over the
    // excess before the pitch moves again.
    camera.targetCameraPitch =
        std::clamp(*gestures.panInitialPitch + ty * kPanRadiansPerPoint, kMinPanPitch, kMaxPanPitch);
  }
}

void applyPinch(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float magnification) {
  if (phase == GesturePhase::began) {
    gestures.pinchInitialPosition = movedPoint(camera);
  } else if (phase == GesturePhase::changed && gestures.pinchInitialPosition) {
    const Vec3 f = viewDirection(camera.cameraYaw, camera.cameraPitch);
    setMovedPoint(camera, *gestures.pinchInitialPosition + magnification * f);
  }
}

void applyRotation(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float radians) {
  if (phase == GesturePhase::began) {
    gestures.rotationInitialRoll = camera.cameraRoll;
  } else if (phase == GesturePhase::changed && gestures.rotationInitialRoll) {
    camera.cameraRoll = *gestures.rotationInitialRoll + radians * kRollPerRotationRadian;
  }
}

void resetView(CameraState& camera) {
  camera.targetCenter = {0, 0, 0};
  camera.targetCameraYaw = 0;
  camera.targetCameraPitch = std::numbers::pi_v<float> / 2;
  camera.targetCameraRoll = 0;
  camera.cameraRoll = 0;
  camera.targetCameraDistance = 1;
  if (isHeadTurn(camera)) {
    // Built from the targets set above, so it must follow them: the origin less 1 along +z gives
    // (0, 0, -1). The current eye is set too and has no way to travel.
    const Vec3 eye = camera.targetCenter -
                     camera.targetCameraDistance * viewDirection(camera.targetCameraYaw, camera.targetCameraPitch);
    camera.cameraPosition = eye;
    camera.targetCameraPosition = eye;
  }
}

}  // namespace nimbrel
