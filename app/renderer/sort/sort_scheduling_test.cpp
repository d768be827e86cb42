/*
 * Checks the scheduling rules with hand-set clocks and camera poses, so no renderer or GPU is
 * involved. The gate and job tests start from gates stamped at a known eye and time, then check
 * both the answer and the state left behind: flags consumed, times stamped or left alone. The rest
 * cover eye prediction, the request slot with its counters, the start-up gate, the splat budget
 * and the pixel scale.
 */
#include "app/renderer/sort/sort_scheduling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbrel {
namespace {

// A finished animation with 1000 splats and no paged state; sortInterval keeps its default 0.1,
// which the time cases rely on.
SortGateInputs animated() {
  SortGateInputs in;
  in.splatCount = 1000;
  in.isInitialAnimationComplete = true;
  in.cameraPitch = 1.2f;
  return in;
}

// Gates as they stand just after a sort and a cut at this pose, so only what a test changes
// afterwards can count as motion.
SortGates gatesAt(Vec3 eye, double time, const SortGateInputs& in) {
  SortGates g;
  g.lastSortEyePosition = g.lastTraverseEyePosition = eye;
  g.lastSortTime = g.lastTraverseTime = time;
  g.lastCameraYaw = g.lastTraverseCameraYaw = in.cameraYaw;
  g.lastCameraPitch = g.lastTraverseCameraPitch = in.cameraPitch;
  return g;
}

TEST(SortGates, SortNeedsMotionAfterTheAnimationAndAnInterval) {
  struct Case {
    const char* name;
    bool animationComplete;
    Vec3 eye;
    float yaw;
    double now;
    bool expected;
  };
  // The last sort is at 0.5, so 0.55 is inside the 0.1 s interval and 0.625 is past it. The two
  // animating cases do not move, showing that motion is not needed then.
  const Case cases[] = {
      {"moved 0.3, same direction", true, {0.3f, 0, 0}, 0, 1.0, false},
      {"moved 0.5", true, {0.5f, 0, 0}, 0, 1.0, true},
      {"moved 0.5 but only 0.05 s later", true, {0.5f, 0, 0}, 0, 0.55, false},
      {"turned", true, {0, 0, 0}, 0.5f, 1.0, true},
      {"still during the animation, 0.1 s later", false, {0, 0, 0}, 0, 0.625, true},
      {"still during the animation, too soon", false, {0, 0, 0}, 0, 0.55, false},
  };
  for (const Case& c : cases) {
    SortGateInputs in = animated();
    SortGates g = gatesAt({0, 0, 0}, 0.5, in);
    in.isInitialAnimationComplete = c.animationComplete;
    // Changed only after gatesAt has copied the angles, so a case's yaw reads as a turn since the
    // last sort.
    in.cameraYaw = c.yaw;
    EXPECT_EQ(shouldSort(g, in, c.eye, c.now), c.expected) << c.name;
    EXPECT_EQ(g.lastSortTime, c.expected ? c.now : 0.5) << c.name;
  }
}

TEST(SortGates, ForcedSortPassesAtOnceAndClearsTheFlag) {
  SortGateInputs in = animated();
  SortGates g = gatesAt({0, 0, 0}, 2.0, in);
  g.forceNextSort = true;
  // No time has passed and the eye is still, so only the flag can let this through.
  EXPECT_TRUE(shouldSort(g, in, {0, 0, 0}, 2.0));
  EXPECT_FALSE(g.forceNextSort);
  EXPECT_FALSE(shouldSort(g, in, {0, 0, 0}, 2.0));
  in.isShuttingDown = true;
  g.forceNextSort = true;
  EXPECT_FALSE(shouldSort(g, in, {0, 0, 0}, 9.0));
  EXPECT_TRUE(g.forceNextSort) << "a shutting-down renderer does not consume the flag";
  // The refused call left the flag set, and a forced sort passes even without splats, so it must
  // be cleared for the next check.
  g.forceNextSort = false;
  in = animated();
  in.splatCount = 0;
  EXPECT_FALSE(shouldSort(g, in, {5, 0, 0}, 9.0)) << "no splats, not forced";
}

TEST(SortGates, TraverseNeedsMotionOrAPagedSceneWhenStill) {
  struct Case {
    const char* name;
    bool animationComplete, paged;
    Vec3 eye;
    double now;
    bool expected;
  };
  // The last cut is at 1.0. In double, 1.04 - 1.0 and 1.1 - 1.0 come out slightly above 0.04 and
  // 0.1, so these boundary cases pass.
  const Case cases[] = {
      {"moved 0.2 after 0.04 s", true, false, {0.2f, 0, 0}, 1.04, true},
      {"moved 0.2 after 0.03 s", true, false, {0.2f, 0, 0}, 1.03, false},
      {"still, plain scene", true, false, {0.05f, 0, 0}, 5.0, false},
      {"still, paged scene after 0.1 s", true, true, {0, 0, 0}, 1.1, true},
      {"still, paged scene after 0.05 s", true, true, {0, 0, 0}, 1.05, false},
      {"animating", false, false, {0, 0, 0}, 1.04, true},
  };
  for (const Case& c : cases) {
    SortGateInputs in = animated();
    SortGates g = gatesAt({0, 0, 0}, 1.0, in);
    in.isInitialAnimationComplete = c.animationComplete;
    in.hasPagedState = c.paged;
    EXPECT_EQ(shouldTraverse(g, in, c.eye, c.now), c.expected) << c.name;
    EXPECT_EQ(g.lastTraverseTime, 1.0) << c.name << ": the gate never stamps the time";
  }
}

TEST(LodPredictor, FollowsTheSmoothedVelocityWithinTheOffsetLimit) {
  LodPredictor p;
  EXPECT_EQ(predictedLodEye(p, {1, 2, 3}, 10.0), (Vec3{1, 2, 3}));
  // 1 unit over 0.5 s: dt clamps to 0.1, raw velocity 10, smoothed 4, offset 4/18.
  const Vec3 e = predictedLodEye(p, {2, 2, 3}, 10.5);
  EXPECT_NEAR(e.x - 2, 0.222f, 5e-4);
  EXPECT_EQ(e.y, 2);
  // 10 units over 0.01 s: the offset stops at 0.6.
  LodPredictor fast;
  // The first sample is at 1.0 because a time of 0 means no sample yet.
  predictedLodEye(fast, {0, 0, 0}, 1.0);
  // Raw velocity 10 / 0.01 = 1000 is smoothed to 400, and 400 / 18 is about 22, far over the
  // limit.
  const Vec3 f = predictedLodEye(fast, {0, 10, 0}, 1.01);
  EXPECT_NEAR(f.y - 10, 0.6f, 1e-5);
  LodPredictor off;
  off.enabled = false;
  predictedLodEye(off, {0, 0, 0}, 1.0);
  EXPECT_EQ(predictedLodEye(off, {0, 10, 0}, 1.01), (Vec3{0, 10, 0}));
}

TEST(SortRequestSlot, KeepsOnlyTheNewestRequest) {
  SortRequestSlot slot;
  EXPECT_FALSE(takePendingSortRequest(slot));
  rememberSortRequest(slot, {Uniforms{}, {1, 0, 0}, 1.0, 0});
  rememberSortRequest(slot, {Uniforms{}, {2, 0, 0}, 2.0, 64});
  EXPECT_EQ(slot.sortPendingOverwriteCount, 1u);
  const auto taken = takePendingSortRequest(slot);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->eye, (Vec3{2, 0, 0}));
  EXPECT_EQ(taken->requestTime, 2.0);
  EXPECT_EQ(taken->uniformOffset, 64);
  EXPECT_EQ(slot.sortReplayCount, 1u);
  EXPECT_FALSE(slot.hasPendingSortReplay);
  // Taking from an empty, unflagged slot touches no counter, which is why the drop count below is
  // 1.
  EXPECT_FALSE(takePendingSortRequest(slot));
  slot.hasPendingSortReplay = true;  // flag without a request
  EXPECT_FALSE(takePendingSortRequest(slot));
  EXPECT_EQ(slot.sortPendingDroppedCount, 1u);
}

TEST(StartupGate, AllowsOneSortBeforeFivePercentAndTwoInAll) {
  struct Case {
    float progress;
    int finished;
    bool paged;
    StartupGate expected;
  };
  // Below 0.05 one finished sort closes the gate; from 0.05 on it takes two, and then the paged
  // case still goes on, in sort-hold.
  const Case cases[] = {
      {0.01f, 0, false, {true, false}}, {0.01f, 1, false, {false, false}}, {0.05f, 1, false, {true, false}},
      {0.5f, 2, false, {false, false}}, {0.5f, 2, true, {true, true}},
  };
  for (const Case& c : cases) {
    const StartupGate g = startupGate(false, c.progress, c.finished, c.paged, false);
    EXPECT_EQ(g.proceed, c.expected.proceed) << c.progress << " " << c.finished;
    EXPECT_EQ(g.sortHold, c.expected.sortHold) << c.progress << " " << c.finished;
  }
  EXPECT_TRUE(startupGate(false, 0.5f, 2, false, true).sortHold);
  EXPECT_TRUE(startupGate(true, 0.0f, 9, false, false).proceed);
}

TEST(LodJobDecision, PicksResortCutOrBothAndStampsTheCut) {
  SortGateInputs in = animated();
  in.cameraYaw = 0.25f;
  {
    SortGates g = gatesAt({0, 0, 0}, 1.0, in);
    // Both gates say yes here; with a selection at hand the sort wins as a re-sort.
    EXPECT_EQ(decideLodJob(g, in, {1, 0, 0}, 2.0, false, false, true), LodJobKind::resort);
    EXPECT_EQ(g.lastTraverseTime, 1.0) << "a re-sort does not cut";
  }
  {
    SortGates g = gatesAt({0, 0, 0}, 1.0, in);
    EXPECT_EQ(decideLodJob(g, in, {1, 0, 0}, 2.0, false, false, false), LodJobKind::sortAndCut);
    EXPECT_EQ(g.lastTraverseTime, 2.0);
    EXPECT_EQ(g.lastTraverseEyePosition, (Vec3{1, 0, 0}));
    EXPECT_EQ(g.lastTraverseCameraYaw, 0.25f);
  }
  {
    SortGates g = gatesAt({0, 0, 0}, 1.0, in);
    g.forceNextTraverse = true;
    // The still eye rules out a sort, so the forced cut is alone; 0.01 s would be too soon without
    // the flag.
    EXPECT_EQ(decideLodJob(g, in, {0, 0, 0}, 1.01, false, false, true), LodJobKind::cutOnly);
    EXPECT_FALSE(g.forceNextTraverse);
    EXPECT_EQ(decideLodJob(g, in, {0, 0, 0}, 1.02, false, false, true), LodJobKind::none);
  }
  {
    SortGates g = gatesAt({0, 0, 0}, 1.0, in);
    g.forceNextSort = true;
    EXPECT_EQ(decideLodJob(g, in, {0.2f, 0, 0}, 1.05, false, true, false), LodJobKind::cutOnly)
        << "sort-hold only cuts";
    EXPECT_TRUE(g.forceNextSort);
    EXPECT_EQ(decideLodJob(g, in, {0, 0, 0}, 1.06, true, true, true), LodJobKind::sortAndCut);
    EXPECT_EQ(g.lastSortTime, 1.06);
  }
}

TEST(LodJobDecision, AStillCameraSortsANewCutOnce) {
  // A cut-only job that changed the selection forces the next sort; the request after it sorts
  // the new cut even though the camera has not moved, and the one after that does nothing.
  SortGateInputs in = animated();
  SortGates g = gatesAt({0, 0, 0}, 1.0, in);
  noteLodJobEnded(g, true, false);
  EXPECT_FALSE(g.forceNextSort);
  noteLodJobEnded(g, false, true);
  EXPECT_FALSE(g.forceNextSort);
  noteLodJobEnded(g, true, true);
  // A selection exists, so the forced sort becomes a re-sort and uses up the flag, leaving nothing
  // for the next request.
  EXPECT_EQ(decideLodJob(g, in, {0, 0, 0}, 1.01, false, false, true), LodJobKind::resort);
  EXPECT_EQ(decideLodJob(g, in, {0, 0, 0}, 1.02, false, false, true), LodJobKind::none);
}

TEST(LodBudget, CapsBySceneAndStartUpAndGivesPixelScale) {
  EXPECT_EQ(lodSortBudget(500'000, 300'000, true, 0), 300'000u);
  EXPECT_EQ(lodSortBudget(500'000, 3'000'000, false, 0.01f), 400'000u);
  EXPECT_EQ(lodSortBudget(500'000, 3'000'000, false, 0.05f), 500'000u);
  // Five billion splats do not fit in 32 bits, so only the budget applies.
  EXPECT_EQ(lodSortBudget(500'000, 5'000'000'000, true, 0), 500'000u);
  EXPECT_EQ(lodSortBudget(0, 1000, true, 0), 0u);
  Uniforms u;
  u.projectionMatrix[5] = 2.0f;
  u.screenSize[1] = 500;
  EXPECT_FLOAT_EQ(lodPixelScale(u), 1.0f / 500.0f);
  u.projectionMatrix[5] = 0;
  u.screenSize[1] = 0;
  // The floors take over: 2 / 1e-6 over a height of 1.
  EXPECT_FLOAT_EQ(lodPixelScale(u), 2e6f);
}

}  // namespace
}  // namespace nimbrel
