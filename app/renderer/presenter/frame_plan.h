// The frame's decisions, apart from GL so they can be checked without a window: render scale and
// target sizes, field of view, point size, the sky, which splat path runs, what the final copy
// reads, the start-up animation's two events and the idle pause.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "app/renderer/camera.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/renderer_settings.h"

namespace nimbrel {

inline constexpr double kAnimationRenderScale = 0.9;
inline constexpr double kSettledRenderScale = 0.7;
inline constexpr float kSkySphereCentreLimit = 2000.0f;
inline constexpr float kNearPlane = 0.01f;
inline constexpr float kFarPlane = 20000.0f;
inline constexpr double kAnimationEndDelay = 0.5;

double renderScale(std::optional<double> overrideRenderScale, bool animationComplete);

// Int(width x scale) by Int(height x scale); none when either is below 1.
std::optional<std::pair<int, int>> scaledTargetSize(int width, int height, double scale);

// 75 degrees when width >= height, else 95 degrees (radians).
float verticalFieldOfView(int width, int height);

// 1.0 (small points) when the camera is farther than distanceThreshold from its target.
float pointSizeFor(float distanceThreshold, float cameraToTarget);

struct SkyDecision {
  bool draw = false;
  float skyMode = 0;  // 1.0 in blue-sky mode
};
SkyDecision decideSky(SkyBoxMode mode, float pointSize, bool animationComplete, float eyeToCentre);

// What this machine's GL offers of the tile-based multi-stage path and the spatial scaler: neither.
struct PresenterCapabilities {
  bool tileShading = false;
  bool spatialScaler = false;
};
PresenterCapabilities presenterCapabilities();

enum class SplatPath { singlePass, multiStage };
// The multi-stage path only with the flag set and all its objects made; otherwise the single pass
// draws (a missing object must not leave the viewer blank).
SplatPath chooseSplatPath(bool useMultiStagePipeline, bool multiStageObjectsExist);

enum class BlitSource { lowResTarget, inputTexture, outputTexture };
// Upscaling with a scaler copies its output; without one the input, filtered linearly (the
// output texture would never have been written).
BlitSource chooseBlitSource(bool useSpatialUpscaling, bool scalerExists);

// The start-up animation: starts at the first drawn frame and runs 4 s; at progress 0.05 one
// forced sort for LOD scenes; at progress 1 one item, 0.5 s later, completes it.
struct AnimationState {
  std::optional<double> animationStartTime;
  bool isInitialAnimationComplete = false;
  bool hasRequestedHalfwayAnimationSort = false;
  bool animationEndScheduled = false;
};
struct AnimationStep {
  float progress = 0;
  bool requestHalfwaySort = false;
  bool scheduleAnimationEnd = false;  // at most once per animation
};
AnimationStep stepAnimation(AnimationState& state, double now, bool lodScene);

// The idle pause after inactiveThreshold seconds without interaction, once the animation is done
// and no paged chunk is pending.
bool shouldPause(double now, double lastInteractionTime, double inactiveThreshold, bool paused,
                 bool animationComplete, bool pagedChunksPending);

struct FrameUniformInputs {
  int width = 0, height = 0;
  CameraPose pose;
  float sceneScale = 1;
  bool isOpenCV = false;
  std::uint32_t splatCount = 0;
  std::uint32_t visibleCount = 0;
  float animationProgress = 0;
  float pointSize = 3;
  std::uint32_t shDegree = 0;
  float skyMode = 0;
};
Uniforms frameUniforms(const FrameUniformInputs& in);

}  // namespace nimbrel
