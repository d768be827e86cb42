/*
 * Turns a frame's state into plain values for drawing it: sizes, flags, choices and one uniform
 * record. The functions make no GL calls and work from their arguments; only stepAnimation keeps
 * anything between frames, in the AnimationState its caller owns. The sky decision compares
 * against the exact point size that pointSizeFor gives, so those two must change together.
 */
#include "app/renderer/presenter/frame_plan.h"

#include <algorithm>
#include <cmath>

namespace nimbrel {

double renderScale(std::optional<double> overrideRenderScale, bool animationComplete) {
  if (overrideRenderScale) return *overrideRenderScale;
  return animationComplete ? kSettledRenderScale : kAnimationRenderScale;
}

std::optional<std::pair<int, int>> scaledTargetSize(int width, int height, double scale) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // The casts drop the fraction, so 101 x 11 at 0.9 becomes 90 x 9. A side that falls below one
  // pixel, such as 1 at 0.7, yields no size, and callers must check for that.
  const int w = static_cast<int>(width * scale);
  const int h = static_cast<int>(height * scale);
  if (w < 1 || h < 1) return std::nullopt;
  return std::pair{w, h};
}

float verticalFieldOfView(int width, int height) {
  return width >= height ? 1.3089969f : 1.6580628f;
}

float pointSizeFor(float distanceThreshold, float cameraToTarget) {
  return distanceThreshold < cameraToTarget ? 1.0f : 3.0f;
}

SkyDecision decideSky(SkyBoxMode mode, float pointSize, bool animationComplete, float eyeToCentre) {
  bool flag = false;
  switch (mode) {
    case SkyBoxMode::on: flag = true; break;
    case SkyBoxMode::off: flag = false; break;
    case SkyBoxMode::automatic:
    // Testing floats for equality works here because pointSizeFor returns exactly 1.0f or 3.0f;
    // 3.0f means the camera is no farther than the distance threshold.
    case SkyBoxMode::blueSky: flag = pointSize == 3.0f && animationComplete; break;
  }
  // The distance limit applies even when the mode is on, and skyMode is filled in whether or not
  // the sky is drawn.
  return {flag && eyeToCentre < kSkySphereCentreLimit, mode == SkyBoxMode::blueSky ? 1.0f : 0.0f};
}

PresenterCapabilities presenterCapabilities() { return {}; }

SplatPath chooseSplatPath(bool useMultiStagePipeline, bool multiStageObjectsExist) {
  return useMultiStagePipeline && multiStageObjectsExist ? SplatPath::multiStage
                                                         : SplatPath::singlePass;
}

BlitSource chooseBlitSource(bool useSpatialUpscaling, bool scalerExists) {
  if (!useSpatialUpscaling) return BlitSource::lowResTarget;
  return scalerExists ? BlitSource::outputTexture : BlitSource::inputTexture;
}

AnimationStep stepAnimation(AnimationState& state, double now, bool lodScene) {
  if (!state.animationStartTime) state.animationStartTime = now;
  AnimationStep step;
  // At 0.25 per second, 2 s gives 0.5; the min holds progress at 1 from 4 s on.
  step.progress = static_cast<float>(std::min((now - *state.animationStartTime) * 0.25, 1.0));
  if (lodScene && !state.isInitialAnimationComplete && step.progress >= 0.05f &&
      !state.hasRequestedHalfwayAnimationSort) {
    state.hasRequestedHalfwayAnimationSort = true;
    step.requestHalfwaySort = true;
  }
  // Nothing here sets isInitialAnimationComplete, so animationEndScheduled is what stops later
  // frames at progress 1 from scheduling the end again.
  if (step.progress >= 1.0f && !state.isInitialAnimationComplete && !state.animationEndScheduled) {
    state.animationEndScheduled = true;
    step.scheduleAnimationEnd = true;
  }
  return step;
}

bool shouldPause(double now, double lastInteractionTime, double inactiveThreshold, bool paused,
                 bool animationComplete, bool pagedChunksPending) {
  return now - lastInteractionTime > inactiveThreshold && !paused && animationComplete &&
         !pagedChunksPending;
}

Uniforms frameUniforms(const FrameUniformInputs& in) {
  Uniforms u;
  const float aspect = static_cast<float>(in.width) / static_cast<float>(in.height);
  const Mat4 projection =
      perspective(verticalFieldOfView(in.width, in.height), aspect, kNearPlane, kFarPlane);
  const Mat4 view = in.pose.view * in.pose.model;
  std::copy(projection.m.begin(), projection.m.end(), u.projectionMatrix);
  std::copy(view.m.begin(), view.m.end(), u.viewMatrix);
  u.screenSize[0] = static_cast<std::uint32_t>(in.width);
  u.screenSize[1] = static_cast<std::uint32_t>(in.height);
  u.splatCount = in.splatCount;
  u.indexedSplatCount = in.visibleCount;
  u.startIndex = 0;
  u.animationProgress = in.animationProgress;
  u.pointSize = in.pointSize;
  u.shDegree = in.shDegree;
  // Undoes the scene scale only: an eye at z 4 with scale 2 is passed as 2, while the axis flip
  // goes separately in axisFlip.
  const Vec3 eye = (1.0f / clampedSceneScale(in.sceneScale)) * in.pose.eye;
  u.eye[0] = eye.x;
  u.eye[1] = eye.y;
  u.eye[2] = eye.z;
  u.axisFlip = in.isOpenCV ? 1.0f : 0.0f;
  u.saturation = 1;
  u.blackPoint = 0;
  u.skyMode = in.skyMode;
  u._padding3 = 0;
  return u;
}

}  // namespace nimbrel
