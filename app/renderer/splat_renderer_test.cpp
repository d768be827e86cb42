// SplatRenderer's lifecycle, quality levels, setters and depth sort jobs, headless on PoCL.
#include "app/renderer/splat_renderer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <sstream>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/renderer_test_loop.h"
#include "app/splat/pack_splat.h"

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

using testing::RendererTest;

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
      EXPECT_TRUE(error.is("Metal", 1));
      EXPECT_STREQ(error.what(), failing == 1 ? "Command queue creation failed"
                                              : "Sort command queue creation failed");
    }
  }
}

TEST_F(RendererTest, CreationWithoutTheSkyFunctionPrintsOnceAndGoesOn) {
  {
    auto withSky = SplatRenderer::create(environment());
    EXPECT_TRUE(withSky->generateSkyPipeline);
    EXPECT_EQ(printed.str(), "");
  }
  ShaderLibrary noSky(compute::Context(*library->context().device()),
                      testing::sourceFile("app/shaders/merge_sort.cl"));
  RendererEnvironment env = environment();
  env.library = &noSky;
  auto renderer = SplatRenderer::create(env);
  EXPECT_FALSE(renderer->generateSkyPipeline);
  EXPECT_EQ(printed.str(),
            "Failed to create skybox generation pipeline: Failed to create skybox generation function\n");
  EXPECT_EQ(renderer->lastInteractionTime, 42.0);
  EXPECT_EQ(renderer->skyBoxMode, SkyBoxMode::automatic);
  EXPECT_EQ(renderer->camera.cameraRotationMode, CameraRotationMode::orbit);
  EXPECT_FALSE(renderer->isLoading);
}

TEST_F(RendererTest, ShutdownReleasesOnceOnTheSortQueue) {
  auto renderer = SplatRenderer::create(environment());
  std::weak_ptr<SplatRenderer> weak = renderer;
  tasks::CancelToken load;
  renderer->loadTask = load;
  bool completeCalled = false;
  renderer->callbacks.onLoadComplete = [&] { completeCalled = true; };
  // Holds the sort queue, so the release queued behind it cannot have run yet.
  std::promise<void> hold;
  renderer->sortDispatchQueue().submit([gate = hold.get_future().share()] { gate.wait(); }, nullptr);
  renderer->shutdown();
  EXPECT_TRUE(load.isCancelled());
  EXPECT_FALSE(renderer->loadTask);
  EXPECT_TRUE(renderer->isShuttingDown);
  // The main thread's part is gone at once: a closure posted to it finds no callback.
  EXPECT_FALSE(renderer->callbacks.onLoadComplete);
  EXPECT_FALSE(renderer->didReleaseResources);
  renderer->shutdown();  // before the release ran: still released once
  // The queued release keeps the renderer alive while its last outside owner lets go.
  renderer.reset();
  EXPECT_FALSE(weak.expired());
  hold.set_value();
  // The release hands its owner back to the main thread, where the renderer ends.
  ASSERT_TRUE(main.runUntil([&] { return weak.expired(); }, 30s));
  EXPECT_FALSE(completeCalled);
}

TEST_F(RendererTest, ReleaseAfterShutdownDoesNothing) {
  auto renderer = SplatRenderer::create(environment());
  renderer->shutdown();
  renderer->waitUntilReleased();
  EXPECT_TRUE(renderer->didReleaseResources);
  renderer->splatCount = 5;
  renderer->releaseResources(true);
  renderer->shutdown();
  EXPECT_EQ(renderer->splatCount, 5);
  main.runAll();
}

TEST_F(RendererTest, DestructionWithoutShutdownReleases) {
  auto renderer = SplatRenderer::create(environment());
  auto token = std::make_shared<int>(1);
  renderer->callbacks.onSceneCapped = [token](std::int64_t, std::int64_t) {};
  renderer->setupSortBuffers(10);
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
  EXPECT_TRUE(renderer->didReleaseResources);
}

TEST_F(RendererTest, QualityLevelsSetTheirEffects) {
  auto renderer = SplatRenderer::create(environment());
  FakeView view;
  now = 50.0;
  renderer->currentScalerSize = {800, 600};
  renderer->applyQualityLevel(0, &view);
  EXPECT_EQ(renderer->overrideRenderScale, 0.5);
  EXPECT_EQ(renderer->maxSplatBudget, 425'000u);
  EXPECT_EQ(renderer->lodQualityMultiplier, 0.12f);
  EXPECT_TRUE(renderer->forceNextSort);
  EXPECT_EQ(renderer->currentScalerSize, std::make_pair(0.0, 0.0));
  EXPECT_FALSE(view.paused);
  EXPECT_EQ(renderer->lastInteractionTime, 50.0);
  renderer->applyQualityLevel(9, nullptr);
  EXPECT_EQ(renderer->maxSplatBudget, 3'400'000u);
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
  EXPECT_EQ(gpu->maxSplatBudget, 1'350'000u);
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
  EXPECT_FALSE(renderer->forceNextSort);
  now = 60;
  renderer->setSceneScale(3.0f, &view);
  EXPECT_FALSE(view.paused);
  EXPECT_TRUE(renderer->forceNextSort && renderer->forceNextTraverse);
  EXPECT_EQ(renderer->lastInteractionTime, 60);

  std::vector<std::string> calls;
  renderer->callbacks.onFlySpeedChanged = [&](float s) { calls.push_back("speed " + std::to_string(s)); };
  renderer->callbacks.onFlyModeChanged = [&](bool a) { calls.push_back(a ? "fly on" : "fly off"); };
  renderer->setFlyModeActive(true);
  renderer->setFlyModeActive(true);
  EXPECT_EQ(renderer->camera.cameraRotationMode, CameraRotationMode::headTurn);
  renderer->setFlyModeActive(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"speed 0.301030", "fly on", "speed 0.301030", "fly off"}));
  EXPECT_EQ(renderer->camera.cameraRotationMode, CameraRotationMode::orbit);
}

TEST_F(RendererTest, HeldKeysCountAsInteraction) {
  auto renderer = SplatRenderer::create(environment());
  now = 70;
  renderer->updateCameraForFrame({});
  EXPECT_EQ(renderer->lastInteractionTime, 42);
  now = 71;
  const CameraPose pose = renderer->updateCameraForFrame({keys::d});
  EXPECT_EQ(renderer->lastInteractionTime, 71);
  EXPECT_EQ(renderer->camera.lastMoveTime, 71);
  expectSamePose(pose, cameraPose(renderer->camera));
}

TEST(RendererSettings, RawTexts) {
  EXPECT_EQ(skyBoxModeFromRaw("blueSky"), SkyBoxMode::blueSky);
  EXPECT_EQ(skyBoxModeFromRaw("BlueSky"), std::nullopt);
  EXPECT_EQ(skyBoxModeFromRaw("auto"), SkyBoxMode::automatic);
  EXPECT_EQ(rawText(SkyBoxMode::automatic), "auto");
  EXPECT_EQ(sortAlgorithmFromRaw("MPS"), SortAlgorithm::mps);
  EXPECT_EQ(rawText(SortAlgorithm::radix), "Radix");
  EXPECT_EQ(cameraRotationModeFromRaw("headTurn"), CameraRotationMode::headTurn);
  EXPECT_EQ(cameraRotationModeFromRaw("orbit "), std::nullopt);
}

TEST_F(RendererTest, SortBuffersAfterALoad) {
  auto renderer = SplatRenderer::create(environment());
  renderer->setupSortBuffers(0);
  EXPECT_FALSE(renderer->sort->depthIndexBuffers);
  renderer->setupSortBuffers(1);
  ASSERT_TRUE(renderer->sort->depthIndexBuffers);
  for (const auto& b : *renderer->sort->depthIndexBuffers) EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(renderer->sort->radixHistBuf->size(), 1024u);
  EXPECT_EQ(renderer->sort->radixOffsetBuf->size(), 1024u);
  EXPECT_EQ(renderer->paddedSplatCount, 1);

  renderer->setupSortBuffers(300);
  for (const auto& b : *renderer->sort->depthIndexBuffers) {
    const auto records = download<DepthIndex>(b, 300);
    for (std::uint32_t i = 0; i < 300; ++i) {
      ASSERT_EQ(records[i].depth, 0u);
      ASSERT_EQ(records[i].index, i);
    }
  }
  renderer->sortAlgorithm = SortAlgorithm::mps;
  renderer->setupSortBuffers(300);
  EXPECT_FALSE(renderer->sort->radixHistBuf);
  EXPECT_TRUE(renderer->sort->keysBuf && renderer->mpsSorter);
}

// A scene of splats along the view axis: the sort draws them farthest first, and the MPS fill
// leaves out those behind the camera.
class DepthSortJobTest : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    renderer = SplatRenderer::create(environment());
    // The camera at the origin looking along -z (orbit centre ahead of it).
    renderer->camera.center = {0, 0, -1};
    const float depths[] = {3, 9, -2, 1, 9, 5, -7, 2};
    std::vector<Splat> splats;
    for (const float d : depths) splats.push_back(packSplat({0, 0, -d}, {0.1f, 0.1f, 0.1f}, {0, 0, 0, 1}, {1, 1, 1}, 1));
    renderer->splatBuf = std::make_shared<compute::Buffer>(upload(splats));
    renderer->splatCount = 8;
    renderer->buildLodPipelines();
  }

  SplatRenderer::SortJob job() {
    SplatRenderer::SortJob j;
    j.writeIndex = 2;
    j.eye = {0, 0, 0};
    Uniforms frame;
    frame.splatCount = 8;
    j.uniforms = makeSortUniforms(frame, renderer->camera, j.eye);
    j.count = 8;
    j.generation = renderer->sceneGeneration;
    j.scene = renderer->sceneSnapshot();
    return j;
  }

  // Runs a job on the sort queue and, when it encoded GPU work, waits (bounded) until its
  // completion has published and handed the renderer back to the main thread.
  void runJob(std::function<void()> encode) {
    {
      const std::lock_guard lock(renderer->sortStateLock);
      renderer->sortState.isActive = true;
    }
    renderer->sortDispatchQueue().submit(std::move(encode)).wait();
    if (recorder.passes().empty()) return;
    // Each completion hands the renderer back to the main thread (MPS: pass 1, then pass 2).
    for (int completions = 0; completions < 2; ++completions) {
      {
        const std::lock_guard lock(renderer->sortStateLock);
        if (!renderer->sortState.isActive) return;
      }
      ASSERT_TRUE(main.waitForWork(30s)) << "the sort never completed";
      main.runAll();
    }
    const std::lock_guard lock(renderer->sortStateLock);
    EXPECT_FALSE(renderer->sortState.isActive);
  }

  std::shared_ptr<SplatRenderer> renderer;
};

TEST_F(DepthSortJobTest, RadixJobPublishesBackToFront) {
  renderer->setupSortBuffers(8);
  runJob([&] { renderer->encodeRadixSort(job()); });
  EXPECT_EQ(renderer->sortState.readBufferIndex, 2);
  const auto records = download<DepthIndex>((*renderer->sort->depthIndexBuffers)[2], 8);
  std::vector<std::uint32_t> order;
  for (const auto& r : records) order.push_back(r.index);
  // Depths 9, 9, 5, 3, 2, 1, then behind the camera -2, -7 (equal depths by index).
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3, 2, 6}));
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  EXPECT_EQ(recorder.passesLabelled("Radix Pass shift=").size(), 12u);
  main.runAll();
}

TEST_F(DepthSortJobTest, MPSJobFillsTheVisibleSplats) {
  renderer->sortAlgorithm = SortAlgorithm::mps;
  renderer->setupSortBuffers(8);
  renderer->sort->visibleCountBuf = makeReadyBuffer(library->context(), 4);
  runJob([&] { renderer->encodeMPSSortPass1(job()); });
  EXPECT_EQ(renderer->visibleCountForDraw, 6);
  const auto records = download<DepthIndex>((*renderer->sort->depthIndexBuffers)[2], 6);
  std::vector<std::uint32_t> order;
  for (const auto& r : records) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3}));
  EXPECT_EQ(recorder.passesLabelled("Fill Depth Index").size(), 1u);
  main.runAll();
}

TEST_F(DepthSortJobTest, JobsWithoutTheirBuffersEndInactive) {
  renderer->sortAlgorithm = SortAlgorithm::mps;
  renderer->setupSortBuffers(8);  // no radix scratch
  runJob([&] { renderer->encodeRadixSort(job()); });
  EXPECT_EQ(renderer->sortState.readBufferIndex, 1);
  EXPECT_TRUE(recorder.passes().empty());
  renderer->isShuttingDown = true;
  runJob([&] { renderer->encodeMPSSortPass1(job()); });
  EXPECT_TRUE(recorder.passes().empty());
}

// A job scheduled on one scene that runs after the next scene was installed sorts the scene it
// was scheduled on, into that scene's buffers: the new scene's order stays as installed and the
// old job's completion publishes nothing.
TEST_F(DepthSortJobTest, AJobOfAReplacedSceneLeavesTheNewSceneAlone) {
  renderer->setupSortBuffers(8);
  const SplatRenderer::SortJob old = job();
  int published = 0;
  renderer->callbacks.onOrderPublished = [&] { ++published; };

  // The next scene: other splats, fresh sort buffers holding the identity order, a new generation.
  std::vector<Splat> splats;
  for (int i = 0; i < 8; ++i) {
    splats.push_back(packSplat({0, 0, static_cast<float>(-i - 1)}, {0.1f, 0.1f, 0.1f}, {0, 0, 0, 1}, {1, 1, 1}, 1));
  }
  renderer->splatBuf = std::make_shared<compute::Buffer>(upload(splats));
  renderer->setupSortBuffers(8);
  ++renderer->sceneGeneration;
  const std::shared_ptr<SortBuffers> installed = renderer->sort;

  renderer->sortDispatchQueue().submit([&] { renderer->encodeRadixSort(old); }).wait();
  ASSERT_TRUE(main.waitForWork(30s)) << "the sort never completed";
  main.runAll();
  EXPECT_EQ(published, 0);
  EXPECT_EQ(renderer->sortState.readBufferIndex, 1);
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
  for (const auto& r : download<DepthIndex>((*old.scene->sort->depthIndexBuffers)[2], 8)) oldOrder.push_back(r.index);
  EXPECT_EQ(oldOrder, (std::vector<std::uint32_t>{1, 4, 5, 0, 7, 3, 2, 6}));
}

}  // namespace
}  // namespace nimbrel
