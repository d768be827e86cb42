// SplatRenderer's sort entries on a loaded scene, headless on PoCL: one job in flight and the
// newest pending request replayed, the plain and LOD paths, the start-up gate and budget, and the
// LOD job's re-sort, follow-up cut and forced sort after a changed cut.
#include <gtest/gtest.h>

#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RendererLoad;
using testing::scatteredScene;

class RendererSort : public RendererLoad {
 protected:
  Vec3 eye() const { return cameraPose(renderer->camera).eye; }
  std::size_t lodSorts() { return recorder.passesLabelled("LOD Gen Keys").size(); }
};

TEST_F(RendererSort, RequestsDuringAJobKeepOnlyTheNewestAndItIsReplayedForced) {
  renderer->enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300)));
  const Uniforms u = frameUniforms();
  renderer->requestRadixSort(u, eye(), now, 0, false);
  ASSERT_TRUE(sortActive());
  const Vec3 first = eye() + Vec3{0.1f, 0, 0};
  const Vec3 second = eye() + Vec3{0.2f, 0, 0};
  renderer->requestRadixSort(u, first, now + 0.01, 0, false);
  renderer->requestRadixSort(u, second, now + 0.02, 0, false);
  EXPECT_EQ(renderer->sortRequests.sortPendingOverwriteCount, 1u);
  EXPECT_TRUE(renderer->hasPendingSortReplay);

  // The first completion publishes buffer 2 and starts the replay at once, though no gate
  // would let a request through 0.02 s after the last sort.
  auto completion = main.take(60s);
  ASSERT_TRUE(completion);
  completion();
  EXPECT_EQ(renderer->sortState.readBufferIndex, 2);
  EXPECT_TRUE(sortActive());
  EXPECT_EQ(renderer->sortRequests.sortReplayCount, 1u);
  EXPECT_FALSE(renderer->hasPendingSortReplay);
  waitForIdleSort();
  EXPECT_EQ(renderer->sortState.readBufferIndex, 0);
  EXPECT_EQ(renderer->lastSortEyePosition, second);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 2u);
}

TEST_F(RendererSort, AFailedJobLeavesThePendingRequestForTheNextCompletion) {
  renderer->enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(50)));
  const Uniforms u = frameUniforms();
  {
    const std::lock_guard lock(renderer->sortStateLock);
    renderer->sortState.isActive = true;  // a job in flight
  }
  renderer->requestRadixSort(u, eye(), now, 0, false);
  renderer->markSortInactive();  // that job fails
  EXPECT_TRUE(renderer->sortRequests.pendingSortRequest);
  renderer->requestRadixSort(u, eye(), now + 1, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->sortRequests.sortReplayCount, 1u);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 2u);
  // A replay without a uniform offset is dropped and counted.
  {
    const std::lock_guard lock(renderer->sortStateLock);
    renderer->sortState.isActive = true;
  }
  renderer->requestRadixSort(u, eye(), now + 2, std::nullopt, false);
  renderer->markSortInactive();
  renderer->requestRadixSort(u, eye(), now + 3, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->sortRequests.sortPendingDroppedCount, 1u);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 3u);
}

TEST_F(RendererSort, WithoutATreeTheLodEntrySortsWithRadixWhateverTheAlgorithm) {
  renderer->enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(100)));
  renderer->sortAlgorithm = SortAlgorithm::mps;
  renderer->requestSort(frameUniforms(), eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  EXPECT_TRUE(recorder.passesLabelled("Generate Keys MPS").empty());
  EXPECT_EQ(renderer->visibleCountForDraw, 100);
}

TEST_F(RendererSort, TheMPSEntryPublishesTheSplatsInFront) {
  renderer->enableLodRenderingPath = false;
  renderer->sortAlgorithm = SortAlgorithm::mps;
  loadAndWait(write(scatteredScene(100)));
  renderer->buildLodPipelines();  // the key and fill pipelines
  renderer->requestMPSSort(frameUniforms(), eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->sortState.readBufferIndex, 2);
  EXPECT_EQ(renderer->sortState.writeBufferIndex, 2);
  EXPECT_EQ(recorder.passesLabelled("Fill Depth Index").size(), 1u);
  EXPECT_GT(renderer->visibleCountForDraw, 0);
  EXPECT_LE(renderer->visibleCountForDraw, 100);
}

TEST_F(RendererSort, TheStartupGateAndBudgetLimitLodSorts) {
  loadAndWait(write(scatteredScene(1500)));
  ASSERT_TRUE(renderer->hasLodTree);
  Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->startupAnimationLodSortCount, 1);
  // Below 5% of the animation only one LOD sort; a forced request is held too.
  renderer->requestSort(u, eye(), now + 1, 0, true);
  EXPECT_FALSE(sortActive());
  u.animationProgress = 0.05f;
  renderer->requestSort(u, eye(), now + 2, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->startupAnimationLodSortCount, 2);
  renderer->requestSort(u, eye(), now + 3, 0, true);
  EXPECT_FALSE(sortActive());
  EXPECT_EQ(lodSorts(), 2u);

  renderer->isInitialAnimationComplete = true;
  renderer->maxSplatBudget = 0;
  renderer->requestSort(u, eye(), now + 4, 0, true);
  EXPECT_FALSE(sortActive());
  EXPECT_EQ(renderer->visibleCountForDraw, 0);
  EXPECT_EQ(lodSorts(), 2u);
}

// After the start-up animation a moving camera re-sorts the previous cut; its completion asks for
// a cut at once, and a cut that changed the selection forces the next sort, so a camera that
// stops right then still gets the new cut drawn.
TEST_F(RendererSort, AResortIsFollowedByACutThatForcesTheNextSort) {
  loadAndWait(write(scatteredScene(3000)));
  ASSERT_TRUE(renderer->hasLodTree);
  renderer->isInitialAnimationComplete = true;
  renderer->lodPredictiveTraversalEnabled = false;  // cuts for the eye as given
  renderer->maxSplatBudget = 400;
  const Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, false);  // consumes the load's forced sort
  waitForIdleSort();
  const std::int64_t firstCut = renderer->visibleCountForDraw;
  ASSERT_GT(firstCut, 1);
  EXPECT_EQ(lodSorts(), 1u);
  EXPECT_FALSE(renderer->forceNextSort);

  // Moved by 1.5 towards the scene: a re-sort of the previous cut, then the follow-up cut.
  const Vec3 moved = eye() + 1.5f * normalize(renderer->camera.center - eye());
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  ASSERT_TRUE(sortActive());
  ASSERT_TRUE(main.runUntil([&] { return lodSorts() == 2u && !sortActive(); }, 60s));
  main.runAll();
  EXPECT_EQ(renderer->visibleCountForDraw, firstCut);  // the re-sort drew the previous cut
  EXPECT_FALSE(renderer->forceNextTraverse);            // consumed by the follow-up cut
  EXPECT_EQ(lodSorts(), 2u);                            // the follow-up only cut
  EXPECT_TRUE(renderer->forceNextSort);

  // The next request, with the camera still, sorts the new cut; the follow-up cut finds it
  // unchanged and forces nothing.
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(lodSorts(), 3u);
  EXPECT_FALSE(renderer->forceNextSort);
}

TEST_F(RendererSort, AResortNeverSortsMoreThanTheBudgetOrWhatWasDrawn) {
  loadAndWait(write(scatteredScene(3000)));
  renderer->isInitialAnimationComplete = true;
  renderer->maxSplatBudget = 400;
  const Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, true);
  waitForIdleSort();
  ASSERT_GT(renderer->visibleCountForDraw, 100);

  renderer->maxSplatBudget = 100;
  const Vec3 moved = eye() + 0.5f * normalize(renderer->camera.center - eye());
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  ASSERT_TRUE(main.runUntil([&] { return lodSorts() == 2u && !sortActive(); }, 60s));
  main.runAll();
  EXPECT_EQ(renderer->visibleCountForDraw, 100);
}

}  // namespace
}  // namespace nimbrel
