// SplatRenderer's lifecycle, quality levels, setters and depth sort jobs, headless on PoCL.
#include "app/renderer/splat_renderer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <sstream>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

struct FakeView : RendererView {
  bool paused = true;
  void setPaused(bool p) override { paused = p; }
};

void expectSamePose(const CameraPose& a, const CameraPose& b) {
  EXPECT_EQ(a.eye, b.eye);
  EXPECT_EQ(a.view, b.view);
}

using testing::RendererLoad;
using testing::RendererTest;
using testing::scatteredScene;

TEST_F(RendererTest, QueueCreationFailuresGiveTheirTexts) {
  for (const int failing : {1, 2}) {
    RendererEnvironment env = environment();
    int made = 0;
    auto real = env.makeCommandQueue;
    env.makeCommandQueue = [&](const auto& completion) -> std::unique_ptr<GpuQueue> {
      return ++made == failing ? nullptr : real(completion);
    };
    try {
      SplatRenderer::create(env);
      FAIL() << failing;
    } catch (const PlatformError& error) {
      EXPECT_TRUE(error.is("OpenCL", 1));
      EXPECT_STREQ(error.what(), failing == 1 ? "Command queue creation failed"
                                              : "Sort command queue creation failed");
    }
  }
}

TEST_F(RendererTest, CreationWithoutTheSkyFunctionPrintsOnceAndGoesOn) {
  {
    auto withSky = SplatRenderer::create(environment());
    EXPECT_TRUE(withSky->stats().hasSkyPipeline);
    EXPECT_EQ(printed.str(), "");
  }
  ShaderLibrary noSky(compute::Context(*library->context().device()),
                      testing::sourceFile("app/shaders/merge_sort.cl"));
  RendererEnvironment env = environment();
  env.library = &noSky;
  auto renderer = SplatRenderer::create(env);
  EXPECT_FALSE(renderer->stats().hasSkyPipeline);
  EXPECT_EQ(printed.str(),
            "Failed to create skybox generation pipeline: Failed to create skybox generation function\n");
  EXPECT_EQ(renderer->stats().lastInteractionTime, 42.0);
  EXPECT_EQ(FrameSettings{}.skyBoxMode, SkyBoxMode::automatic);
  EXPECT_EQ(renderer->camera().cameraRotationMode, CameraRotationMode::orbit);
  EXPECT_FALSE(renderer->stats().isLoading);
}

TEST_F(RendererTest, ShutdownReleasesOnceOnTheSortQueue) {
  auto renderer = SplatRenderer::create(environment());
  std::weak_ptr<SplatRenderer> weak = renderer;
  bool completeCalled = false;
  renderer->callbacks().onLoadComplete = [&] { completeCalled = true; };
  // Holds the sort queue, so the release queued behind it cannot have run yet; the load waits
  // behind it too, for the jobs of the scene it replaces.
  std::promise<void> hold;
  renderer->sortDispatchQueue().submit([gate = hold.get_future().share()] { gate.wait(); }, nullptr);
  renderer->load("/nonexistent/scene.splat");
  ASSERT_TRUE(renderer->stats().hasRunningLoad);
  renderer->shutdown();
  EXPECT_FALSE(renderer->stats().hasRunningLoad);
  EXPECT_TRUE(renderer->isShuttingDown());
  // The main thread's part is gone at once: a closure posted to it finds no callback.
  EXPECT_FALSE(renderer->callbacks().onLoadComplete);
  EXPECT_FALSE(renderer->stats().didReleaseResources);
  renderer->shutdown();  // before the release ran: still released once
  // The queued release keeps the renderer alive while its last outside owner lets go.
  renderer.reset();
  EXPECT_FALSE(weak.expired());
  hold.set_value();
  // The release hands its owner back to the main thread, where the renderer ends.
  ASSERT_TRUE(main.runUntil([&] { return weak.expired(); }, 30s));
  EXPECT_FALSE(completeCalled);
  // The load was cancelled, not failed: its missing file was never reported.
  EXPECT_EQ(printed.str(), "");
}

TEST_F(RendererTest, ReleaseAfterShutdownDoesNothing) {
  auto renderer = SplatRenderer::create(environment());
  renderer->shutdown();
  renderer->waitUntilReleased();
  EXPECT_TRUE(renderer->stats().didReleaseResources);
  // A release that ran again would drop the callbacks set since.
  renderer->callbacks().onLoadComplete = [] {};
  renderer->releaseResources(true);
  renderer->shutdown();
  EXPECT_TRUE(renderer->callbacks().onLoadComplete);
  main.runAll();
}

TEST_F(RendererTest, DestructionWithoutShutdownReleases) {
  auto renderer = SplatRenderer::create(environment());
  auto token = std::make_shared<int>(1);
  renderer->callbacks().onSceneCapped = [token](std::int64_t, std::int64_t) {};
  renderer.reset();
  EXPECT_EQ(token.use_count(), 1);
}

// Dropping the last reference inside sort work used to wait on the sort queue from itself.
TEST_F(RendererTest, LastReferenceEndingOnTheSortQueueDoesNotDeadlock) {
  auto renderer = SplatRenderer::create(environment());
  std::weak_ptr<SplatRenderer> weak = renderer;
  std::promise<void> done;
  renderer->sortDispatchQueue().submit(
      [owner = std::move(renderer), &done]() mutable {
        owner.reset();
        done.set_value();
      },
      nullptr);
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  EXPECT_GE(main.runAll(), 1);  // the sort queue ends on the main thread
}

TEST_F(RendererTest, ReleaseFromTheSortQueueRunsInline) {
  auto renderer = SplatRenderer::create(environment());
  auto finished = renderer->sortDispatchQueue().submit([&] { renderer->releaseResources(true); });
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(renderer->stats().didReleaseResources);
}

TEST_F(RendererTest, QualityLevelsSetTheirEffects) {
  auto renderer = SplatRenderer::create(environment());
  FakeView view;
  now = 50.0;
  renderer->applyQualityLevel(0, &view);
  EXPECT_EQ(qualityLevel(0, renderer->gpuTierFactor()).renderScale, 0.5);  // the view's frame takes it
  EXPECT_EQ(renderer->settings().maxSplatBudget, 425'000u);
  EXPECT_EQ(renderer->settings().lodQualityMultiplier, 0.12f);
  EXPECT_TRUE(renderer->stats().forceNextSort);
  EXPECT_FALSE(view.paused);
  EXPECT_EQ(renderer->stats().lastInteractionTime, 50.0);
  renderer->applyQualityLevel(9, nullptr);
  EXPECT_EQ(renderer->settings().maxSplatBudget, 3'400'000u);
  EXPECT_EQ(renderer->gpuTierFactor(), 0.85);
}

// The budgets follow the device the renderer computes on: PoCL's CPU device keeps the lowest tier,
// GPUs get the larger ones.
TEST_F(RendererTest, BudgetsFollowTheComputeDevice) {
  using B = std::array<std::uint32_t, 5>;
  device = ComputeDeviceProfile{compute::DeviceType::cpu, std::uint64_t{64} << 30, 64};
  EXPECT_EQ(SplatRenderer::create(environment())->qualityBudgets(),
            (B{425'000, 637'500, 850'000, 1'062'500, 3'400'000}));
  device = ComputeDeviceProfile{compute::DeviceType::gpu, std::uint64_t{4} << 30, 20};
  auto gpu = SplatRenderer::create(environment());
  EXPECT_EQ(gpu->qualityBudgets(), (B{675'000, 1'012'500, 1'350'000, 1'687'500, 4'500'000}));
  gpu->applyQualityLevel(3, nullptr);
  EXPECT_EQ(gpu->settings().maxSplatBudget, 1'350'000u);
  device = ComputeDeviceProfile{compute::DeviceType::gpu, std::uint64_t{12} << 30, 60};
  EXPECT_EQ(SplatRenderer::create(environment())->qualityBudgets(),
            (B{750'000, 1'125'000, 1'500'000, 1'875'000, 4'500'000}));
}

TEST_F(RendererTest, OneNotificationPerChange) {
  auto renderer = SplatRenderer::create(environment());
  renderer->setOptimizationStateActive(true);
  renderer->setOptimizationStateActive(true);
  EXPECT_TRUE(notifications.empty());  // posted on the main thread
  main.runAll();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].name, "splatRendererOptimizationStateChanged");
  EXPECT_EQ(notifications[0].object, renderer.get());
  EXPECT_EQ(notifications[0].userInfo, (std::map<std::string, bool>{{"isActive", true}}));
  renderer->setOptimizationStateActive(false);
  main.runAll();
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_FALSE(notifications[1].userInfo.at("isActive"));
}

TEST_F(RendererTest, SettersFlagSortsAndWakeTheView) {
  auto renderer = SplatRenderer::create(environment());
  FakeView view;
  renderer->setSceneScale(1.00005f, &view);
  EXPECT_TRUE(view.paused);
  EXPECT_FALSE(renderer->stats().forceNextSort);
  now = 60;
  renderer->setSceneScale(3.0f, &view);
  EXPECT_FALSE(view.paused);
  EXPECT_TRUE(renderer->stats().forceNextSort && renderer->stats().forceNextTraverse);
  EXPECT_EQ(renderer->stats().lastInteractionTime, 60);

  std::vector<std::string> calls;
  renderer->callbacks().onFlySpeedChanged = [&](float s) { calls.push_back("speed " + std::to_string(s)); };
  renderer->callbacks().onFlyModeChanged = [&](bool a) { calls.push_back(a ? "fly on" : "fly off"); };
  renderer->setFlyModeActive(true);
  renderer->setFlyModeActive(true);
  EXPECT_EQ(renderer->camera().cameraRotationMode, CameraRotationMode::headTurn);
  renderer->setFlyModeActive(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"speed 0.301030", "fly on", "speed 0.301030", "fly off"}));
  EXPECT_EQ(renderer->camera().cameraRotationMode, CameraRotationMode::orbit);
}

TEST_F(RendererTest, HeldKeysCountAsInteraction) {
  auto renderer = SplatRenderer::create(environment());
  now = 70;
  renderer->updateCameraForFrame({});
  EXPECT_EQ(renderer->stats().lastInteractionTime, 42);
  now = 71;
  const CameraPose pose = renderer->updateCameraForFrame({keys::d});
  EXPECT_EQ(renderer->stats().lastInteractionTime, 71);
  EXPECT_EQ(renderer->camera().lastMoveTime, 71);
  expectSamePose(pose, cameraPose(renderer->camera()));
}

TEST(RendererSettings, RawTexts) {
  EXPECT_EQ(skyBoxModeFromRaw("blueSky"), SkyBoxMode::blueSky);
  EXPECT_EQ(skyBoxModeFromRaw("BlueSky"), std::nullopt);
  EXPECT_EQ(skyBoxModeFromRaw("auto"), SkyBoxMode::automatic);
  EXPECT_EQ(rawText(SkyBoxMode::automatic), "auto");
  EXPECT_EQ(sortAlgorithmFromRaw("MPS"), SortAlgorithm::key64);
  EXPECT_EQ(rawText(SortAlgorithm::radix), "Radix");
  EXPECT_EQ(cameraRotationModeFromRaw("headTurn"), CameraRotationMode::headTurn);
  EXPECT_EQ(cameraRotationModeFromRaw("orbit "), std::nullopt);
}

// Each load makes the sort buffers for its splats: three depth index buffers holding the
// identity order until a sort writes one, and the scratch of the scene's sort algorithm.
TEST_F(RendererLoad, SortBuffersAfterALoad) {
  EXPECT_FALSE(renderer->sceneSnapshot()->sort->depthIndexBuffers);  // none before a scene
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(1), "one.splat"));
  auto sort = renderer->sceneSnapshot()->sort;
  ASSERT_TRUE(sort->depthIndexBuffers);
  for (const auto& b : *sort->depthIndexBuffers) EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(sort->radixHistBuf->size(), 1024u);
  EXPECT_EQ(sort->radixOffsetBuf->size(), 1024u);
  EXPECT_EQ(renderer->stats().paddedSplatCount, 1);

  loadAndWait(write(scatteredScene(300), "three-hundred.splat"));
  sort = renderer->sceneSnapshot()->sort;
  for (const auto& b : *sort->depthIndexBuffers) {
    const auto records = download<DepthIndex>(b, 300);
    for (std::uint32_t i = 0; i < 300; ++i) {
      ASSERT_EQ(records[i].depth, 0u);
      ASSERT_EQ(records[i].index, i);
    }
  }
  renderer->settings().sortAlgorithm = SortAlgorithm::key64;
  loadAndWait(write(scatteredScene(300), "three-hundred.splat"));
  sort = renderer->sceneSnapshot()->sort;
  EXPECT_FALSE(sort->radixHistBuf);
  EXPECT_TRUE(sort->keysBuf && sort->sortedKeysBuf);
}

// A scene of splats along the view axis: the sort draws them farthest first, and the 64-bit key fill
// leaves out those behind the camera.
class DepthSortJobTest : public testing::RendererLoad {
 protected:
  void SetUp() override {
    RendererLoad::SetUp();
    renderer->settings().enableLodRenderingPath = false;
    renderer->settings().lodPredictiveTraversalEnabled = false;  // sorts for the eye as given
    renderer->callbacks().onOrderPublished = [this] { ++published; };
  }

  // Loads splats at the given depths ahead of the origin and aims the camera from the origin
  // along -z (orbit centre ahead of it).
  void loadAxisScene(const std::vector<float>& depths, const std::string& name = "axis.splat") {
    testing::Bytes bytes;
    for (const float d : depths) testing::addRecord(bytes, 0, 0, -d, 0.1f);
    loadAndWait(write(bytes, name));
    renderer->camera().center = {0, 0, -1};
  }

  Uniforms axisUniforms() {
    Uniforms frame;
    frame.splatCount = static_cast<std::uint32_t>(renderer->stats().splatCount);
    return frame;
  }

  // The splat indices of the published order.
  std::vector<std::uint32_t> drawnOrder() {
    std::vector<std::uint32_t> order;
    for (const DepthIndex& d : publishedOrder()) order.push_back(d.index);
    return order;
  }

  // The 64-bit key sort needs the key and fill pipelines, which a radix scene's load builds and the
  // renderer keeps: a radix load first, then the 64-bit key one.
  void loadAxisSceneForKey64(const std::vector<float>& depths) {
    loadAxisScene(depths, "radix.splat");
    renderer->settings().sortAlgorithm = SortAlgorithm::key64;
    loadAxisScene(depths, "mps.splat");
    recorder.clear();
  }

  int published = 0;
};

const std::vector<float> kAxisDepths = {3, 9, -2, 1, 9, 5, -7, 2};

TEST_F(DepthSortJobTest, RadixJobPublishesBackToFront) {
  loadAxisScene(kAxisDepths);
  recorder.clear();
  renderer->requestRadixSort(axisUniforms(), {0, 0, 0}, now, 0, true);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 2);
  // Depths 9, 9, 5, 3, 2, 1, then behind the camera -2, -7 (equal depths by index).
  EXPECT_EQ(drawnOrder(), (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3, 2, 6}));
  EXPECT_EQ(published, 1);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  EXPECT_EQ(recorder.passesLabelled("Radix Pass shift=").size(), 12u);
}

TEST_F(DepthSortJobTest, Key64JobFillsTheVisibleSplats) {
  loadAxisSceneForKey64(kAxisDepths);
  renderer->requestGpuKeySort(axisUniforms(), {0, 0, 0}, now, 0, true);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 6);
  EXPECT_EQ(drawnOrder(), (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3}));
  EXPECT_EQ(recorder.passesLabelled("Fill Depth Index").size(), 1u);
}

TEST_F(DepthSortJobTest, JobsWithoutTheirBuffersEndInactive) {
  // A 64-bit key scene has no radix scratch: a radix job on it encodes nothing and publishes nothing.
  loadAxisSceneForKey64(kAxisDepths);
  const int before = published;
  renderer->requestRadixSort(axisUniforms(), {0, 0, 0}, now, 0, true);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 1);
  EXPECT_TRUE(recorder.passes().empty());
  EXPECT_EQ(published, before);
  // A job that finds the renderer shutting down encodes nothing either.
  std::promise<void> hold;
  renderer->sortDispatchQueue().submit([gate = hold.get_future().share()] { gate.wait(); }, nullptr);
  renderer->requestGpuKeySort(axisUniforms(), {0, 0, 0}, now + 1, 0, true);
  ASSERT_TRUE(sortActive());
  renderer->shutdown();
  hold.set_value();
  renderer->waitUntilReleased();
  EXPECT_TRUE(recorder.passes().empty());
}

// A job of one scene whose completion reaches the main thread after the next scene was
// installed: it sorted the scene it was scheduled on, into that scene's buffers, and publishes
// nothing; the new scene's buffers keep the order they were installed with.
TEST_F(DepthSortJobTest, AJobOfAReplacedSceneLeavesTheNewSceneAlone) {
  loadAxisScene(kAxisDepths, "old.splat");
  const std::shared_ptr<SortBuffers> old = renderer->sceneSnapshot()->sort;
  renderer->requestRadixSort(axisUniforms(), {0, 0, 0}, now, 0, true);
  auto oldCompletion = main.take(std::chrono::seconds(60));
  ASSERT_TRUE(oldCompletion);

  // The next scene: other splats, fresh sort buffers holding the identity order.
  loadAxisScene({1, 2, 3, 4, 5, 6, 7, 8}, "new.splat");
  const std::shared_ptr<SortBuffers> installed = renderer->sceneSnapshot()->sort;
  ASSERT_NE(installed, old);
  oldCompletion();
  main.runAll();
  EXPECT_EQ(published, 0);
  EXPECT_EQ(renderer->stats().readBufferIndex, 1);
  std::vector<std::uint32_t> identity(8);
  for (std::uint32_t i = 0; i < 8; ++i) identity[i] = i;
  for (const int index : {0, 1, 2}) {
    std::vector<std::uint32_t> order;
    for (const auto& r : download<DepthIndex>((*installed->depthIndexBuffers)[static_cast<std::size_t>(index)], 8)) {
      order.push_back(r.index);
    }
    EXPECT_EQ(order, identity) << "buffer " << index;
  }
  // The old scene's own buffer holds the old splats' order.
  std::vector<std::uint32_t> oldOrder;
  for (const auto& r : download<DepthIndex>((*old->depthIndexBuffers)[2], 8)) oldOrder.push_back(r.index);
  EXPECT_EQ(oldOrder, (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3, 2, 6}));
}

}  // namespace
}  // namespace nimbrel
