// The frame's decisions without a window: sizes, field of view, point size and sky, the splat
// path and the copy's source, the start-up animation's events, the idle pause, the uniforms.
#include <gtest/gtest.h>

#include "app/renderer/presenter/frame_plan.h"

namespace nimbrel {
namespace {

TEST(FramePlan, TargetSizesAndRenderScale) {
  EXPECT_EQ(renderScale(std::nullopt, false), 0.9);
  EXPECT_EQ(renderScale(std::nullopt, true), 0.7);
  // The override wins whatever the animation's state; 0.5 differs from both built-in scales, so a
  // pass cannot come from either of them.
  EXPECT_EQ(renderScale(0.5, false), 0.5);
  struct Case {
    int w, h;
    double scale;
    std::optional<std::pair<int, int>> size;
  };
  // The 101 x 11 row tells truncation from rounding: 90.9 and 9.9 must give 90 and 9. In the 2 x 1
  // row the width survives as 1 but the height falls to 0, which shows that one lost side is
  // enough for no size.
  for (const Case& c : {Case{1000, 500, 0.7, std::pair{700, 350}}, Case{101, 11, 0.9, std::pair{90, 9}},
                        Case{1, 1, 0.7, std::nullopt}, Case{2, 1, 0.7, std::nullopt},
                        Case{0, 100, 1.0, std::nullopt}, Case{100, -1, 1.0, std::nullopt}}) {
    EXPECT_EQ(scaledTargetSize(c.w, c.h, c.scale), c.size) << c.w << "x" << c.h;
  }
}

TEST(FramePlan, FieldOfViewFollowsTheAspect) {
  EXPECT_FLOAT_EQ(verticalFieldOfView(2000, 1000), 1.3089969f);
  EXPECT_FLOAT_EQ(verticalFieldOfView(1000, 1000), 1.3089969f);
  EXPECT_FLOAT_EQ(verticalFieldOfView(1000, 2000), 1.6580628f);
}

TEST(FramePlan, PointSizeAndSky) {
  EXPECT_EQ(pointSizeFor(50, 60), 1.0f);
  EXPECT_EQ(pointSizeFor(50, 40), 3.0f);
  // At exactly the threshold the points stay large, since only a strictly greater distance shrinks
  // them.
  EXPECT_EQ(pointSizeFor(50, 50), 3.0f);
  struct Case {
    SkyBoxMode mode;
    float pointSize;
    bool animationComplete;
    float eyeToCentre;
    bool draw;
    float skyMode;
  };
  // Mode on ignores both point size and animation, yet still obeys the centre limit: 1999 draws
  // and 2000 does not. The automatic rows fail one condition at a time, first the point size, then
  // the unfinished animation.
  for (const Case& c : {
           Case{SkyBoxMode::off, 3, true, 1, false, 0},
           Case{SkyBoxMode::on, 1, false, 1999, true, 0},
           Case{SkyBoxMode::on, 3, true, 2000, false, 0},
           Case{SkyBoxMode::automatic, 3, true, 40, true, 0},
           Case{SkyBoxMode::automatic, 1, true, 60, false, 0},
           Case{SkyBoxMode::automatic, 3, false, 40, false, 0},
           Case{SkyBoxMode::blueSky, 3, true, 40, true, 1},
           Case{SkyBoxMode::blueSky, 1, true, 40, false, 1},
           Case{SkyBoxMode::blueSky, 3, true, 2500, false, 1},
       }) {
    const SkyDecision sky = decideSky(c.mode, c.pointSize, c.animationComplete, c.eyeToCentre);
    EXPECT_EQ(sky.draw, c.draw) << rawText(c.mode) << " " << c.pointSize << " " << c.eyeToCentre;
    // Checked for rows that draw nothing too: blue-sky mode must report 1 even when small points
    // or a distance of 2500 suppress the sky.
    EXPECT_EQ(sky.skyMode, c.skyMode) << rawText(c.mode);
  }
}

// A multi-stage flag with the path's objects missing draws the single pass, not nothing; and
// this machine offers neither tile shading nor a scaler.
TEST(FramePlan, MissingMultiStageObjectsFallBackToTheSinglePass) {
  EXPECT_EQ(chooseSplatPath(true, false), SplatPath::singlePass);
  // Objects that exist are not enough by themselves; the flag must ask for the path as well.
  EXPECT_EQ(chooseSplatPath(false, true), SplatPath::singlePass);
  EXPECT_EQ(chooseSplatPath(true, true), SplatPath::multiStage);
  EXPECT_FALSE(presenterCapabilities().tileShading);
  EXPECT_FALSE(presenterCapabilities().spatialScaler);
}

// Upscaling without a scaler copies the input it rendered, never the unwritten output.
TEST(FramePlan, UpscalingWithoutAScalerCopiesTheInput) {
  EXPECT_EQ(chooseBlitSource(true, false), BlitSource::inputTexture);
  EXPECT_EQ(chooseBlitSource(true, true), BlitSource::outputTexture);
  // With upscaling off the low-resolution target is the source, and the scaler is not consulted.
  EXPECT_EQ(chooseBlitSource(false, false), BlitSource::lowResTarget);
}

TEST(FramePlan, AnimationEndIsScheduledOnceAndTheHalfwaySortOnce) {
  AnimationState state;
  int halfway = 0, ends = 0;
  // Frames every 0.1 s over 5 s; the end item has not run yet (it runs 0.5 s later).
  for (int frame = 0; frame <= 50; ++frame) {
    // Starting the clock at 100 rather than 0 proves that progress is measured from the first
    // frame and not from the raw time. Frame 2 is 0.2 s in, and 0.2 x 0.25 reaches the 0.05
    // threshold once narrowed to float.
    const AnimationStep step = stepAnimation(state, 100.0 + frame * 0.1, true);
    // Each flag adds 0 or 1, so the sums count how many frames raised the event.
    halfway += step.requestHalfwaySort;
    ends += step.scheduleAnimationEnd;
    if (frame == 0) {
      EXPECT_EQ(step.progress, 0.0f);
    } else if (frame == 1) {
      EXPECT_FALSE(step.requestHalfwaySort);  // progress 0.025
    } else if (frame == 2) {
      EXPECT_TRUE(step.requestHalfwaySort);  // progress 0.05
    } else if (frame >= 40) {
      // Frame 40 is 4 s in, where progress reaches 1; the ten frames after it check that progress
      // stays clamped.
      EXPECT_EQ(step.progress, 1.0f);
    }
  }
  // Fifty later calls must leave the first frame's start time alone.
  EXPECT_EQ(state.animationStartTime, 100.0);
  EXPECT_EQ(halfway, 1);
  // isInitialAnimationComplete stays false throughout this loop, so eleven frames sit at progress
  // 1 and only animationEndScheduled keeps the count at one.
  EXPECT_EQ(ends, 1);
  // Without a LOD tree there is no halfway sort.
  AnimationState plain;
  // These frames run to 1 s, progress 0.25, well past the point where a LOD scene would have asked
  // for its sort. The start time is 0 here, which must still count as set.
  for (int frame = 0; frame <= 10; ++frame) {
    EXPECT_FALSE(stepAnimation(plain, frame * 0.1, false).requestHalfwaySort);
  }
}

TEST(FramePlan, IdlePause) {
  struct Case {
    double now, lastInteraction;
    bool paused, complete, pending, pause;
  };
  // With a threshold of 4 s, 4.1 s idle pauses and exactly 4 s does not. The other three rows are
  // idle for 10 s, and each is stopped by a single condition: already paused, animation
  // unfinished, or chunks pending.
  for (const Case& c : {Case{10, 5.9, false, true, false, true}, Case{10, 6, false, true, false, false},
                        Case{10, 0, true, true, false, false}, Case{10, 0, false, false, false, false},
                        Case{10, 0, false, true, true, false}}) {
    EXPECT_EQ(shouldPause(c.now, c.lastInteraction, 4.0, c.paused, c.complete, c.pending), c.pause)
        << c.lastInteraction << c.paused << c.complete << c.pending;
  }
}

TEST(FramePlan, UniformsOfAFrame) {
  FrameUniformInputs in;
  in.width = 1000;
  in.height = 2000;
  in.pose.eye = {0, 0, 4};
  in.pose.view = lookAt(in.pose.eye, {0, 0, 0}, {0, -1, 0});
  in.pose.model = Mat4::identity();
  // Indices 0, 5 and 10 are the first three diagonal entries, so the model is a uniform scale by 2
  // that agrees with sceneScale below.
  in.pose.model.m[0] = in.pose.model.m[5] = in.pose.model.m[10] = 2;
  in.sceneScale = 2;
  in.isOpenCV = true;
  in.splatCount = 7;
  in.visibleCount = 5;
  in.animationProgress = 0.5f;
  in.pointSize = 1;
  in.shDegree = 3;
  in.skyMode = 1;
  const Uniforms u = frameUniforms(in);
  // The portrait size 1000 x 2000 selects the wider field of view and an aspect of 0.5. Exact
  // comparison is possible because both sides run the same calculation on the same inputs.
  const Mat4 p = perspective(1.6580628f, 0.5f, 0.01f, 20000.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(u.projectionMatrix[i], p.m[static_cast<std::size_t>(i)]);
  // The model is applied before the view; swapping the factors would scale the camera's
  // translation as well.
  const Mat4 vm = in.pose.view * in.pose.model;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(u.viewMatrix[i], vm.m[static_cast<std::size_t>(i)]);
  EXPECT_EQ(u.screenSize[0], 1000u);
  EXPECT_EQ(u.screenSize[1], 2000u);
  EXPECT_EQ(u.splatCount, 7u);
  EXPECT_EQ(u.indexedSplatCount, 5u);
  EXPECT_EQ(u.startIndex, 0u);
  EXPECT_EQ(u.animationProgress, 0.5f);
  EXPECT_EQ(u.pointSize, 1.0f);
  EXPECT_EQ(u.shDegree, 3u);
  EXPECT_EQ(u.eye[2], 2.0f);  // divided by the scene scale, not flipped
  EXPECT_EQ(u.axisFlip, 1.0f);
  EXPECT_EQ(u.saturation, 1.0f);
  EXPECT_EQ(u.blackPoint, 0.0f);
  EXPECT_EQ(u.skyMode, 1.0f);
  // frameUniforms does not assign the tint, so this checks the default that Uniforms itself
  // supplies.
  EXPECT_EQ(u.colorTint[0], 1.0f);
  EXPECT_EQ(u._padding3, 0.0f);
}

}  // namespace
}  // namespace nimbrel
