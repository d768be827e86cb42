// SplatRenderer from a file to a published draw order, headless on PoCL: the load thread, the
// end of a load, failures, shutdown and reload during work, and the sort entries with their
// replays and the LOD job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RendererLoad;
using testing::scatteredScene;

TEST_F(RendererLoad, ASplatFileLoadsAndItsFirstSortPublishesBackToFront) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300)));
  ASSERT_EQ(completed, 1);
  EXPECT_FALSE(renderer->stats().isLoading);
  EXPECT_FALSE(renderer->stats().hasRunningLoad);
  EXPECT_EQ(renderer->stats().splatCount, 300);
  EXPECT_EQ(renderer->stats().paddedSplatCount, 300);
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 300);
  EXPECT_FALSE(renderer->stats().hasLodTree);
  EXPECT_EQ(renderer->stats().readBufferIndex, 1);
  EXPECT_EQ(renderer->camera().cameraRotationMode, CameraRotationMode::orbit);
  EXPECT_EQ(renderer->settings().maxSplatBudget, qualityLevel(3, renderer->gpuTierFactor()).maxSplatBudget);  // loads start at level 3

  const Uniforms u = frameUniforms();
  renderer->requestSort(u, cameraPose(renderer->camera()).eye, now, 0, false);
  EXPECT_TRUE(sortActive());
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 2);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  const auto order = publishedOrder();
  ASSERT_EQ(order.size(), 300u);
  const auto depths = viewDepths(makeSortUniforms(u, renderer->camera(), cameraPose(renderer->camera()).eye));
  std::set<std::uint32_t> seen;
  for (std::size_t k = 0; k < order.size(); ++k) {
    seen.insert(order[k].index);
    if (k > 0) {
      EXPECT_GE(depths[order[k - 1].index], depths[order[k].index]) << k;
    }
  }
  EXPECT_EQ(seen.size(), 300u);
}

TEST_F(RendererLoad, ALodSceneLoadsCutsAndSortsItsCut) {
  loadAndWait(write(scatteredScene(2000)));
  ASSERT_EQ(completed, 1);
  ASSERT_TRUE(renderer->stats().hasLodTree);
  ASSERT_NE(renderer->sceneSnapshot()->nodes, nullptr);
  EXPECT_GT(renderer->stats().splatCount, 2000);  // leaves plus interior nodes
  EXPECT_EQ(renderer->stats().visibleCountForDraw, std::min<std::int64_t>(renderer->stats().splatCount, 600'000));
  EXPECT_TRUE(renderer->stats().forceNextSort);

  renderer->settings().maxSplatBudget = 500;
  const Uniforms u = frameUniforms();
  const Vec3 eye = cameraPose(renderer->camera()).eye;
  renderer->requestSort(u, eye, now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->stats().readBufferIndex, 2);
  EXPECT_EQ(recorder.passesLabelled("LOD Gen Keys").size(), 1u);

  // The drawn entries are the CPU cut for this eye, farthest first.
  const auto cut = traverseLodCpu(renderer->sceneSnapshot()->nodes, renderer->stats().splatCount, 500, eye,
                                  renderer->settings().lodQualityMultiplier, lodPixelScale(u));
  ASSERT_FALSE(cut.empty());
  expectPublishedOrderIsCut(u, cut);
}

// Every file format reaches the renderer through its own load, LOD tree and SH included; a PLY
// that the cap fits only without SH says so.
TEST_F(RendererLoad, EveryFormatLoadsWithItsSHAndATree) {
  const std::string fixtures = std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/";
  struct Case {
    const char* name;
    int shDegree;
  };
  for (const Case& c : {Case{"scene.ply", 3}, Case{"big.compressed.ply", 1}, Case{"scene-v3.spz", 3},
                        Case{"scene-v1.spz", 0}, Case{"scene.sog", 3}, Case{"scene-l1.ksplat", 3}}) {
    SCOPED_TRACE(c.name);
    const int before = completed;
    loadAndWait(fixtures + c.name);
    ASSERT_EQ(completed, before + 1) << printed.str();
    EXPECT_TRUE(renderer->stats().hasLodTree);
    EXPECT_GT(renderer->stats().splatCount, 0);
    EXPECT_EQ(renderer->stats().shDegree, c.shDegree);
    EXPECT_FALSE(renderer->stats().droppedSHDuringLoadNotice);
  }
}

TEST_F(RendererLoad, FailuresEndWithTheirTextsAndPrintTheError) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* printed;
  };
  const Case cases[] = {
      // Less than one record is a record cut short, as every reader of the file calls it.
      {"short.splat", Bytes(31, 1),
       "Error loading splats: short.splat is cut short: its last record holds 31 of its 32 bytes.\n"},
      {"empty.splat", Bytes(), "Error loading splats: No data in file\n"},
  };
  for (const Case& c : cases) {
    printed.str("");
    failures.clear();
    loadAndWait(write(c.bytes, c.name));
    ASSERT_EQ(failures, std::vector<std::string>{"Load Failed / Format not supported."}) << c.name;
    EXPECT_EQ(printed.str(), c.printed);
    EXPECT_FALSE(renderer->stats().isLoading);
    EXPECT_FALSE(renderer->stats().hasRunningLoad);
  }
  failures.clear();
  loadAndWait((dir_ / "missing.splat").string());
  EXPECT_EQ(failures, std::vector<std::string>{"Load Failed / Format not supported."});
  EXPECT_EQ(completed, 0);
}

// Each load's end derives the sky from the new splats; a failed generation (here: a scene that
// reached the main thread without a device buffer) keeps the previous sky.
TEST_F(RendererLoad, ALoadMakesTheSkyAndAFailedSkyKeepsThePreviousOne) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(60), "first.splat"));
  ASSERT_EQ(completed, 1);
  ASSERT_TRUE(renderer->skyTexture());
  const SkyTexture first = *renderer->skyTexture();
  ASSERT_EQ(first.levels.size(), 11u);  // 1024 x 512 down to 1 x 1
  EXPECT_EQ(first.levels[0].width, 1024);
  EXPECT_EQ(first.levels[0].height, 512);
  EXPECT_EQ(first.levels.back().width, 1);
  EXPECT_EQ(first.levels.back().height, 1);
  EXPECT_EQ(printed.str().find("sky"), std::string::npos) << printed.str();

  printed.str("");
  renderer->finishLoad(LoadedScene{});
  ASSERT_EQ(completed, 2);
  EXPECT_EQ(renderer->stats().splatCount, 0);
  EXPECT_EQ(printed.str(),
            "Error: Cannot generate skybox, missing pipeline or buffers.\n"
            "Failed to generate sky texture.\n");
  ASSERT_TRUE(renderer->skyTexture());
  EXPECT_EQ(renderer->skyTexture()->levels[0].rgba, first.levels[0].rgba);
}

TEST_F(RendererLoad, ASecondLoadWhileOneRunsIsIgnored) {
  renderer->settings().enableLodRenderingPath = false;
  const std::string first = write(scatteredScene(40), "first.splat");
  const std::string second = write(scatteredScene(50), "second.splat");
  renderer->load(first);
  renderer->load(second);
  ASSERT_TRUE(main.runUntil([&] { return completed == 1; }, 60s));
  main.runAll();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(renderer->stats().splatCount, 40);
}

// A window closed mid-load: the release waits for the load, and the load's end finds the
// renderer shutting down instead of making buffers after the release.
TEST_F(RendererLoad, ShutdownDuringALoadLeavesNothingBehind) {
  renderer->settings().enableLodRenderingPath = false;
  renderer->load(write(scatteredScene(400)));
  renderer->shutdown();
  renderer->waitUntilReleased();  // the release, which joins the load
  EXPECT_TRUE(renderer->stats().didReleaseResources);
  main.runAll();
  EXPECT_FALSE(renderer->sceneSnapshot()->splats);
  EXPECT_FALSE(renderer->sceneSnapshot()->sort->depthIndexBuffers);
  EXPECT_FALSE(renderer->publishedOrder());
  EXPECT_EQ(renderer->stats().splatCount, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(failures.empty());
}

// The renderer's last owner lets go while its load runs, with the main loop still running or
// already gone (the application quitting drops what is posted to it, on the posting thread). The
// load thread holds no owner, so the renderer ends where its owner let go, having joined the load,
// and never on the load thread, which nothing could join.
TEST_F(RendererLoad, DroppingTheRendererDuringALoadEndsItWhereItsOwnerLetGo) {
  for (const bool mainLoopGone : {false, true}) {
    SCOPED_TRACE(mainLoopGone ? "main loop gone" : "main loop running");
    const auto ownerThread = std::this_thread::get_id();
    std::weak_ptr<SplatRenderer> weak;
    std::mutex mutex;
    std::condition_variable posted;
    bool loadPosted = false;
    RendererEnvironment env = environment();
    env.postToMainQueue = [&](std::function<void()> work) {
      if (std::this_thread::get_id() == ownerThread) {
        if (!mainLoopGone) main.post(std::move(work));
        return;
      }
      {
        const std::lock_guard lock(mutex);
        loadPosted = true;
      }
      posted.notify_all();
      // While anything besides the owner holds the renderer, the post waits for the owner to let
      // go: an owner taken by the load thread would then be the last one.
      while (weak.use_count() > 1) std::this_thread::yield();
      if (!mainLoopGone) main.post(std::move(work));
    };
    auto owner = SplatRenderer::create(env);
    owner->settings().enableLodRenderingPath = false;
    weak = owner;
    // Set when the renderer lets go of its callbacks, which it does as it ends.
    std::atomic<std::thread::id> endedOn;
    struct EndProbe {
      explicit EndProbe(std::atomic<std::thread::id>* at) : where(at) {}
      EndProbe(const EndProbe&) = delete;
      ~EndProbe() { where->store(std::this_thread::get_id()); }
      std::atomic<std::thread::id>* where;
    };
    owner->callbacks().onLoadFailed = [probe = std::make_shared<EndProbe>(&endedOn)](const std::string&,
                                                                                  const std::string&) {};
    owner->load(write(scatteredScene(400)));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(posted.wait_for(lock, 60s, [&] { return loadPosted; })) << "the load never posted";
    }
    owner.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(endedOn.load(), ownerThread);
    main.runAll();
  }
}

TEST_F(RendererLoad, ARevealIsDeliveredOncePerGenerationAndAStaleOneIsDropped) {
  int revealed = 0;
  renderer->callbacks().onInitialRADRevealReady = [&] { ++revealed; };
  const std::vector<std::int32_t> twoResident = {0, -1, 1};
  const std::vector<std::int32_t> threeResident = {0, 2, 1};

  renderer->startInitialRADReveal(3);
  renderer->checkInitialRADReveal(twoResident);
  EXPECT_TRUE(main.work.empty());
  renderer->checkInitialRADReveal(threeResident);
  renderer->checkInitialRADReveal(threeResident);  // signalled once
  main.runAll();
  EXPECT_EQ(revealed, 1);

  // Scheduled, then another paged scene starts (or the source data is released) first.
  renderer->startInitialRADReveal(3);
  renderer->checkInitialRADReveal(threeResident);
  renderer->startInitialRADReveal(20);
  main.runAll();
  EXPECT_EQ(revealed, 1);
  renderer->checkInitialRADReveal(threeResident);
  renderer->releaseSourceData();
  main.runAll();
  EXPECT_EQ(revealed, 1);
}

// A renderer made for a view reads the scene and each order back on its sort queue: the load
// completes with host copies equal to the device's, and every published order carries its records.
TEST_F(RendererLoad, ForAViewTheSceneAndEachOrderArriveAsHostCopies) {
  for (const bool lod : {false, true}) {
    SCOPED_TRACE(lod ? "LOD path" : "radix");
    renderer->settings().enableLodRenderingPath = lod;
    renderer->settings().readsBackForView = true;
    loadAndWait(write(scatteredScene(lod ? 2500 : 300), lod ? "lod.splat" : "plain.splat"));
    const std::shared_ptr<SceneHostCopy> copy = renderer->takeInstalledSceneCopy();
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->ok);
    EXPECT_EQ(copy->generation, renderer->sceneSnapshot()->generation);
    const auto splats = download<Splat>(*renderer->sceneSnapshot()->splats, static_cast<std::size_t>(renderer->stats().splatCount));
    ASSERT_EQ(copy->splats.size(), splats.size());
    EXPECT_EQ(std::memcmp(copy->splats.data(), splats.data(), splats.size() * sizeof(Splat)), 0);
    EXPECT_FALSE(renderer->takeInstalledSceneCopy());  // handed over once

    // The first order (the load's) and a sorted one: each record holds what the read buffer holds.
    const auto expectRecordsMatch = [&] {
      const std::shared_ptr<const PublishedOrder> published = renderer->publishedOrder();
      ASSERT_TRUE(published);
      ASSERT_TRUE(published->records);
      const auto order = publishedOrder();
      ASSERT_EQ(published->records->size(), order.size());
      EXPECT_EQ(std::memcmp(published->records->data(), order.data(), order.size() * sizeof(DepthIndex)), 0);
    };
    expectRecordsMatch();
    renderer->setInitialAnimationComplete(true);
    now += 1;
    renderer->requestSort(frameUniforms(), cameraPose(renderer->camera()).eye, now, 0, true);
    waitForIdleSort();
    EXPECT_EQ(renderer->stats().readBufferIndex, 2);
    expectRecordsMatch();
    completed = 0;
  }
}

// Runs the main thread one posted piece of work at a time until `done` holds after one of them.
bool stepUntil(testing::MainLoop& main, const std::function<bool()>& done) {
  while (auto work = main.take(std::chrono::seconds(60))) {
    work();
    if (done()) return true;
  }
  return false;
}

// A view's renderer makes the sky (and the sort buffers) on its sort queue: the main thread's
// step that installs the scene leaves the load open and the old sky in place, and the sky the
// load completes with is the one the main thread would have made.
TEST_F(RendererLoad, ForAViewTheSkyIsMadeOffTheMainThreadAndArrivesWithTheScene) {
  renderer->settings().enableLodRenderingPath = false;
  const std::string first = write(scatteredScene(60, 1), "first.splat");
  loadAndWait(first);
  ASSERT_TRUE(renderer->skyTexture());
  const SkyTexture madeOnMain = *renderer->skyTexture();
  loadAndWait(write(scatteredScene(70, 2), "second.splat"));
  ASSERT_TRUE(renderer->skyTexture());
  const SkyTexture other = *renderer->skyTexture();
  ASSERT_NE(other.levels[0].rgba, madeOnMain.levels[0].rgba);
  ASSERT_EQ(completed, 2);

  renderer->settings().readsBackForView = true;
  renderer->load(first);
  ASSERT_TRUE(stepUntil(main, [&] { return renderer->stats().splatCount == 60; })) << "the scene was never installed";
  EXPECT_TRUE(renderer->stats().isLoading);
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(renderer->skyTexture()->levels[0].rgba, other.levels[0].rgba);

  ASSERT_TRUE(main.runUntil([&] { return completed == 3; }, 60s));
  ASSERT_TRUE(renderer->skyTexture());
  EXPECT_EQ(renderer->skyTexture()->levels[0].rgba, madeOnMain.levels[0].rgba);
  EXPECT_EQ(renderer->skyTexture()->levels.size(), madeOnMain.levels.size());
  EXPECT_TRUE(renderer->takeInstalledSceneCopy());
  EXPECT_EQ(printed.str().find("sky"), std::string::npos) << printed.str();
}

// A view closed while its renderer prepares the scene on the sort queue: the preparation finds the
// renderer shutting down, nothing completes and nothing is handed over.
TEST_F(RendererLoad, AViewRendererShutDownWhileItsSceneIsPreparedCompletesNothing) {
  renderer->settings().enableLodRenderingPath = false;
  renderer->settings().readsBackForView = true;
  renderer->load(write(scatteredScene(300)));
  ASSERT_TRUE(stepUntil(main, [&] { return renderer->stats().splatCount == 300; }));
  renderer->shutdown();
  renderer->waitUntilReleased();
  main.runAll();
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(renderer->takeInstalledSceneCopy());
}

// A load replaces the scene while a sort of the old one is in flight: the old completion lands
// after the new scene is installed and must not publish into it.
TEST_F(RendererLoad, ACompletionOfTheReplacedSceneIsDropped) {
  renderer->settings().enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300), "old.splat"));
  renderer->requestSort(frameUniforms(), cameraPose(renderer->camera()).eye, now, 0, false);
  auto oldCompletion = main.take(60s);
  ASSERT_TRUE(oldCompletion);

  renderer->load(write(scatteredScene(20), "new.splat"));
  ASSERT_TRUE(main.runUntil([&] { return completed == 2; }, 60s));
  oldCompletion();
  EXPECT_EQ(renderer->stats().visibleCountForDraw, 20);
  EXPECT_EQ(renderer->stats().readBufferIndex, 1);
  EXPECT_FALSE(sortActive());
}

}  // namespace
}  // namespace nimbrel
