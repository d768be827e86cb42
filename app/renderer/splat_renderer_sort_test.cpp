// SplatRenderer's sort entries on a loaded scene, headless on PoCL: one job in flight and the
// newest pending request replayed, the plain and LOD paths, the start-up gate and budget, and the
// LOD job's re-sort, follow-up cut and forced sort after a changed cut.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RendererLoad;
using testing::scatteredScene;

class RendererSort : public RendererLoad {
 protected:
  Vec3 eye() const { return cameraPose(renderer->camera()).eye; }
  std::size_t lodSorts() { return recorder.passesLabelled("LOD Gen Keys").size(); }
};

TEST_F(RendererSort, RequestsDuringAJobKeepOnlyTheNewestAndItIsReplayedForced) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300)));
  const Uniforms u = frameUniforms();
  renderer->requestRadixSort(u, eye(), now, 0, false);
  ASSERT_TRUE(sortActive());
  const Vec3 first = eye() + Vec3{0.1f, 0, 0};
  const Vec3 second = eye() + Vec3{0.2f, 0, 0};
  renderer->requestRadixSort(u, first, now + 0.01, 0, false);
  renderer->requestRadixSort(u, second, now + 0.02, 0, false);
  EXPECT_EQ(renderer->stats().sortPendingOverwriteCount, 1u);
  EXPECT_TRUE(renderer->stats().hasPendingSortReplay);

  // The first completion publishes buffer 2 and starts the replay at once, though no gate
  // would let a request through 0.02 s after the last sort.
  auto completion = main.take(60s);
  ASSERT_TRUE(completion);
  completion();
  EXPECT_EQ(renderer->stats().readBufferIndex, 2);
  EXPECT_TRUE(sortActive());
  EXPECT_EQ(renderer->stats().sortReplayCount, 1u);
  EXPECT_FALSE(renderer->stats().hasPendingSortReplay);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 0);
  EXPECT_EQ(renderer->stats().lastSortEyePosition, second);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 2u);
}

// A request that arrives while a job is in flight waits as the pending request until that job
// has ended, and is replayed then; a replay without a uniform offset is dropped and counted.
TEST_F(RendererSort, APendingRequestWaitsForTheJobInFlightToEnd) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(50)));
  const Uniforms u = frameUniforms();
  // Held on the sort queue, a job stays in flight while the next request arrives.
  const auto holdSortQueue = [&] {
    auto hold = std::make_shared<std::promise<void>>();
    renderer->sortDispatchQueue().submit([gate = hold->get_future().share()] { gate.wait(); }, nullptr);
    return hold;
  };
  auto hold = holdSortQueue();
  renderer->requestRadixSort(u, eye(), now, 0, true);
  ASSERT_TRUE(sortActive());
  renderer->requestRadixSort(u, eye(), now, 0, false);
  EXPECT_TRUE(renderer->stats().hasPendingSortRequest);
  EXPECT_EQ(renderer->stats().sortReplayCount, 0u);
  hold->set_value();
  waitForIdleSort();
  EXPECT_FALSE(renderer->stats().hasPendingSortRequest);
  EXPECT_EQ(renderer->stats().sortReplayCount, 1u);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 2u);

  hold = holdSortQueue();
  renderer->requestRadixSort(u, eye(), now + 1, 0, true);
  ASSERT_TRUE(sortActive());
  renderer->requestRadixSort(u, eye(), now + 2, std::nullopt, false);
  hold->set_value();
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().sortPendingDroppedCount, 1u);
  EXPECT_FALSE(renderer->stats().hasPendingSortRequest);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 3u);
}

TEST_F(RendererSort, WithoutATreeTheLodEntrySortsWithRadixWhateverTheAlgorithm) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(100)));
  renderer->settings().sortAlgorithm = SortAlgorithm::key64;
  renderer->requestSort(frameUniforms(), eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  EXPECT_TRUE(recorder.passesLabelled("Generate Keys 64-bit").empty());
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 100);
}

TEST_F(RendererSort, TheKey64EntryPublishesTheSplatsInFront) {
  renderer->settings().sortAlgorithm = SortAlgorithm::key64;
  loadAndWait(write(scatteredScene(300)));
  ASSERT_TRUE(renderer->stats().hasLodTree);  // the LOD path built the MPS key and fill pipelines
  renderer->requestGpuKeySort(frameUniforms(), eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 2);
  EXPECT_EQ(renderer->stats().writeBufferIndex, 2);
  EXPECT_EQ(recorder.passesLabelled("Fill Depth Index").size(), 1u);
  EXPECT_GT(renderer->stats().visibleCountForDraw, 0);
  EXPECT_LE(renderer->stats().visibleCountForDraw, renderer->stats().splatCount);
  // The drawn splats come farthest first.
  const auto order = publishedOrder();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(renderer->stats().visibleCountForDraw));
  const auto depths = viewDepths(makeSortUniforms(frameUniforms(), renderer->camera(), eye()));
  for (std::size_t k = 1; k < order.size(); ++k) EXPECT_GE(depths[order[k - 1].index], depths[order[k].index]) << k;
}

TEST_F(RendererSort, TheStartupGateAndBudgetLimitLodSorts) {
  loadAndWait(write(scatteredScene(1500)));
  ASSERT_TRUE(renderer->stats().hasLodTree);
  Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(lodSorts(), 1u);
  // Below 5% of the animation only one LOD sort; a forced request is held too.
  renderer->requestSort(u, eye(), now + 1, 0, true);
  EXPECT_FALSE(sortActive());
  u.animationProgress = 0.05f;
  renderer->requestSort(u, eye(), now + 2, 0, false);
  waitForIdleSort();
  EXPECT_EQ(lodSorts(), 2u);
  renderer->requestSort(u, eye(), now + 3, 0, true);
  EXPECT_FALSE(sortActive());
  EXPECT_EQ(lodSorts(), 2u);

  renderer->setInitialAnimationComplete(true);
  renderer->settings().maxSplatBudget = 0;
  renderer->requestSort(u, eye(), now + 4, 0, true);
  EXPECT_FALSE(sortActive());
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 0);
  EXPECT_EQ(lodSorts(), 2u);
}

// After the start-up animation a moving camera re-sorts the previous cut; its completion asks for
// a cut at once, and a cut that changed the selection forces the next sort, so a camera that
// stops right then still gets the new cut drawn.
TEST_F(RendererSort, AResortIsFollowedByACutThatForcesTheNextSort) {
  loadAndWait(write(scatteredScene(3000)));
  ASSERT_TRUE(renderer->stats().hasLodTree);
  renderer->setInitialAnimationComplete(true);
  renderer->settings().lodPredictiveTraversalEnabled = false;  // cuts for the eye as given
  renderer->settings().maxSplatBudget = 400;
  const Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, false);  // consumes the load's forced sort
  waitForIdleSort();
  const std::int64_t firstCut = renderer->stats().visibleCountForDraw;
  ASSERT_GT(firstCut, 1);
  EXPECT_EQ(lodSorts(), 1u);
  EXPECT_FALSE(renderer->stats().forceNextSort);

  // Moved by 1.5 towards the scene: a re-sort of the previous cut, then the follow-up cut.
  const Vec3 moved = eye() + 1.5f * normalize(renderer->camera().center - eye());
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  ASSERT_TRUE(sortActive());
  ASSERT_TRUE(main.runUntil([&] { return lodSorts() == 2u && !sortActive(); }, 60s));
  main.runAll();
  EXPECT_EQ(renderer->stats().visibleCountForDraw, firstCut);  // the re-sort drew the previous cut
  EXPECT_FALSE(renderer->stats().forceNextTraverse);            // consumed by the follow-up cut
  EXPECT_EQ(lodSorts(), 2u);                            // the follow-up only cut
  EXPECT_TRUE(renderer->stats().forceNextSort);

  // The next request, with the camera still, sorts the new cut; the follow-up cut finds it
  // unchanged and forces nothing.
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(lodSorts(), 3u);
  EXPECT_FALSE(renderer->stats().forceNextSort);
}

TEST_F(RendererSort, AResortNeverSortsMoreThanTheBudgetOrWhatWasDrawn) {
  loadAndWait(write(scatteredScene(3000)));
  renderer->setInitialAnimationComplete(true);
  renderer->settings().maxSplatBudget = 400;
  const Uniforms u = frameUniforms();
  renderer->requestSort(u, eye(), now, 0, true);
  waitForIdleSort();
  ASSERT_GT(renderer->stats().visibleCountForDraw, 100);

  renderer->settings().maxSplatBudget = 100;
  const Vec3 moved = eye() + 0.5f * normalize(renderer->camera().center - eye());
  now += 1;
  renderer->requestSort(u, moved, now, 0, false);
  ASSERT_TRUE(main.runUntil([&] { return lodSorts() == 2u && !sortActive(); }, 60s));
  main.runAll();
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 100);
}

}  // namespace
}  // namespace nimbrel
