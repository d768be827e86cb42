// The renderer's camera: orbit (circling `center` at a distance) or head-turn (standing at
// `cameraPosition`). Input writes the target pose; every frame moves the current pose a fixed
// fraction toward it, and held navigation keys move the target. Plain values and free
// functions, run on the main thread; the clock and the key state are passed in.
#pragma once

#include <optional>
#include <set>

#include "app/renderer/render_math.h"

namespace nimbrel {

enum class CameraRotationMode { orbit, headTurn };

// Virtual key codes of the navigation keys (the viewer maps its key events onto these).
namespace keys {
inline constexpr int w = 13, s = 1, a = 0, d = 2, q = 12, e = 14;
inline constexpr int up = 126, down = 125, left = 123, right = 124;
inline constexpr int shiftLeft = 56, shiftRight = 60, controlLeft = 59, controlRight = 62,
                     optionLeft = 58, optionRight = 61;
}  // namespace keys

// The keys held right now, by virtual key code.
using KeyState = std::set<int>;

struct CameraState {
  CameraRotationMode cameraRotationMode = CameraRotationMode::orbit;
  Vec3 center{0, -2, 0};
  float cameraDistance = 1.0f;
  float cameraYaw = 0;
  float cameraPitch = 1.2566370f;  // 0.4 pi
  float cameraRoll = 0;
  Vec3 cameraPosition{0, -2.309017f, -0.9510565f};
  Vec3 targetCenter{0, 0, 0};
  float targetCameraDistance = 1.0f;
  float targetCameraYaw = 0;
  float targetCameraPitch = 1.5707962f;  // one float step below pi/2
  float targetCameraRoll = 0;
  Vec3 targetCameraPosition{0, -7.5e-8f, -1};

  float dampingFactor = 0.001f;
  float sceneScale = 1.0f;
  float initialSceneScale = 1.0f;
  bool isOpenCV = false;

  bool isFlyGestureActive = false;
  bool isFlyJoystickTouchActive = false;
  float flyJoystickInput[2] = {0, 0};
  float flyMovementDirection[2] = {0, 0};
  float flyMovementMagnitude = 0;
  std::optional<CameraRotationMode> preFlyCameraMode;
  float flyNavigationBaseSpeed = 0.04f;
  float flyNavigationSpeedNormalized = 0.30103f;  // log10 2

  double lastMoveTime = 0;
  double lastFlyFrameTime = 0;
};

inline constexpr int kHeadTurnDefaultPointThreshold = 2'000'000;
inline constexpr float kDefaultOrbitRadius = 1.0f;
inline constexpr float kMinHeadTurnLookDistance = 0.001f;
inline constexpr float kOperationalDampingFactor = 0.05f;
inline constexpr float kDampingLerpRate = 0.0001f;

// The view direction of a yaw and pitch (cameraBasis's forward).
Vec3 viewDirection(float yaw, float pitch);
// 1.0 when not finite, else limited to 0.1 .. 10.
float clampedSceneScale(float scale);
// diag(s, s, s, 1), turned half a turn about x first when isOpenCV is set.
Mat4 modelMatrix(const CameraState& camera);
// The point divided by the clamped scene scale (no flip).
Vec3 modelSpacePoint(const CameraState& camera, Vec3 point);
// center - cameraDistance d(cameraYaw, cameraPitch).
Vec3 orbitEye(const CameraState& camera);
// Orbit: targetCenter += delta; head-turn: targetCameraPosition += delta.
void moveTarget(CameraState& camera, Vec3 delta);

// One frame's camera update at media time `now`: the held keys move the target (returns true
// when a movement key was held, so the caller stamps lastInteractionTime), then damping.
bool updateCamera(CameraState& camera, const KeyState& held, double now);

struct CameraPose {
  Vec3 eye;
  Vec3 target;
  Mat4 view;   // lookAt(eye, target, up rolled by cameraRoll)
  Mat4 model;  // modelMatrix
};
CameraPose cameraPose(const CameraState& camera);

// Stores the clamped scale when it differs by more than 0.0001; true when it changed.
bool setSceneScale(CameraState& camera, float scale);
// Converts the current and target poses between the modes; true when the mode changed.
bool setCameraRotationMode(CameraState& camera, CameraRotationMode mode);

// What entering or leaving fly mode changed, for the renderer's callbacks.
struct FlyModeChange {
  bool active = false;
  bool modeChanged = false;  // the rotation mode was switched
};
// None when the value equals isFlyGestureActive.
std::optional<FlyModeChange> setFlyModeActive(CameraState& camera, bool active);

}  // namespace nimbrel
