// Pointer and gesture navigation of the splat viewer: drags, pinches, rotations and the long press
// turned into the camera's target values. The renderer moves its current pose towards them on
// every frame; these functions only set values. Each gesture records where it began and computes
// every change from that, so the result depends on the total movement only.
#pragma once

#include <optional>

#include "app/renderer/camera.h"

namespace nimbrel {

enum class GesturePhase { began, changed, ended };

// What the running gestures recorded when they began. Kept after a gesture ends; replaced at the
// next began.
struct GestureBookkeeping {
  std::optional<float> panInitialYaw;
  std::optional<float> panInitialPitch;
  std::optional<Vec3> panInitialCenter;
  std::optional<Vec3> pinchInitialPosition;
  std::optional<float> rotationInitialRoll;
};

inline constexpr float kPanTranslationPerPoint = 0.005f;
inline constexpr float kPanRadiansPerPoint = 0.002f;
inline constexpr float kMinPanPitch = 0.15f;
inline constexpr float kMaxPanPitch = 2.9915924f;  // pi - 0.15
inline constexpr float kRollPerRotationRadian = 0.1f;

// A drag with translation (tx, ty) in points, y up. Translating (a secondary-button drag or the
// command modifier held) moves the orbit centre or the head-turn eye in the view plane; otherwise
// the drag turns the target yaw and pitch.
void applyPan(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float tx, float ty,
              bool translating);

// A magnification m (0 at the start, positive when spreading) moves the orbit centre or the
// head-turn eye along the view direction by m scene units.
void applyPinch(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float magnification);

// A rotation of r radians rolls the current camera by r / 10.
void applyRotation(CameraState& camera, GestureBookkeeping& gestures, GesturePhase phase, float radians);

// The start view: centre at the origin, yaw 0, pitch pi/2, no roll, distance 1; in head-turn mode
// the eye too. The current roll is reset with the target, which no frame would otherwise undo.
void resetView(CameraState& camera);

}  // namespace nimbrel
