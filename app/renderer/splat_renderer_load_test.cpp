// SplatRenderer from a file to a published draw order, headless on PoCL: the load thread, the
// end of a load, failures, shutdown and reload during work, and the sort entries with their
// replays and the LOD job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "app/renderer/lod_traversal.h"
#include "app/renderer/render_math.h"
#include "app/renderer/renderer_test_loop.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One .splat record: position, scale, colour, identity rotation.
void addRecord(Bytes& out, float x, float y, float z, float scale = 0.05f) {
  const std::size_t at = out.size();
  out.resize(at + 32);
  const float values[6] = {x, y, z, scale, scale, scale};
  std::memcpy(&out[at], values, sizeof values);
  const std::uint8_t tail[8] = {200, 100, 50, 255, 255, 128, 128, 128};
  std::memcpy(&out[at + 24], tail, sizeof tail);
}

// `count` splats scattered in a box in front of the default camera.
Bytes scatteredScene(int count, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
  Bytes bytes;
  for (int i = 0; i < count; ++i) addRecord(bytes, coordinate(random), coordinate(random), coordinate(random));
  return bytes;
}

class RendererLoad : public testing::RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("renderer-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    renderer = SplatRenderer::create(environment());
    renderer->callbacks.onLoadComplete = [this] { ++completed; };
    renderer->callbacks.onLoadFailed = [this](const std::string& title, const std::string& message) {
      failures.push_back(title + " / " + message);
    };
  }
  void TearDown() override {
    if (renderer) {
      renderer->shutdown();
      runGlobal();
      main.runAll();
      renderer.reset();
    }
    main.runAll();
    std::filesystem::remove_all(dir_);
  }

  std::string write(const Bytes& bytes, const std::string& name = "scene.splat") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Loads and runs the main thread until the load has ended one way or the other.
  void loadAndWait(const std::string& path) {
    const int before = completed + static_cast<int>(failures.size());
    renderer->load(path);
    ASSERT_TRUE(main.runUntil([&] { return completed + static_cast<int>(failures.size()) > before; }, 60s))
        << "the load never ended";
  }

  // The frame's uniforms for the renderer's current camera.
  Uniforms frameUniforms() const {
    const CameraPose pose = cameraPose(renderer->camera);
    const Mat4 view = pose.view * pose.model;
    const Mat4 projection = perspective(1.0f, 1.5f, 0.01f, 100.0f);
    Uniforms u;
    for (int i = 0; i < 16; ++i) {
      u.viewMatrix[i] = view.m[static_cast<std::size_t>(i)];
      u.projectionMatrix[i] = projection.m[static_cast<std::size_t>(i)];
    }
    u.screenSize[0] = 1200;
    u.screenSize[1] = 800;
    u.splatCount = static_cast<std::uint32_t>(renderer->splatCount);
    return u;
  }

  bool sortActive() {
    const std::lock_guard lock(renderer->sortStateLock);
    return renderer->sortState.isActive;
  }
  // Runs the main thread until no job is in flight (each wait bounded).
  void waitForIdleSort() {
    ASSERT_TRUE(main.runUntil([&] { return !sortActive(); }, 60s)) << "the sort never completed";
    main.runAll();
  }

  // The published order: the first visibleCountForDraw records of the read buffer.
  std::vector<DepthIndex> publishedOrder() {
    const auto& buffers = *renderer->sort.depthIndexBuffers;
    const auto count = static_cast<std::size_t>(renderer->visibleCountForDraw);
    return download<DepthIndex>(buffers[static_cast<std::size_t>(renderer->sortState.readBufferIndex)], count);
  }

  // The view depth of every splat the renderer holds, from its device buffer.
  std::vector<float> viewDepths(const Uniforms& u) {
    const auto splats = download<Splat>(*renderer->splatBuf, static_cast<std::size_t>(renderer->splatCount));
    Mat4 view;
    for (int i = 0; i < 16; ++i) view.m[static_cast<std::size_t>(i)] = u.viewMatrix[i];
    std::vector<float> depths;
    for (const Splat& s : splats) depths.push_back(-transformPoint(view, {s.position[0], s.position[1], s.position[2]})[2]);
    return depths;
  }

  std::filesystem::path dir_;
  std::shared_ptr<SplatRenderer> renderer;
  int completed = 0;
  std::vector<std::string> failures;
};

TEST_F(RendererLoad, ASplatFileLoadsAndItsFirstSortPublishesBackToFront) {
  renderer->enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300)));
  ASSERT_EQ(completed, 1);
  EXPECT_FALSE(renderer->isLoading);
  EXPECT_FALSE(renderer->loadTask);
  EXPECT_EQ(renderer->splatCount, 300);
  EXPECT_EQ(renderer->paddedSplatCount, 300);
  EXPECT_EQ(renderer->visibleCountForDraw, 300);
  EXPECT_FALSE(renderer->hasLodTree);
  EXPECT_EQ(renderer->sortState.readBufferIndex, 1);
  EXPECT_EQ(renderer->camera.cameraRotationMode, CameraRotationMode::orbit);
  EXPECT_EQ(renderer->maxSplatBudget, qualityLevel(3, renderer->gpuTierFactor()).maxSplatBudget);  // loads start at level 3

  const Uniforms u = frameUniforms();
  renderer->requestSort(u, cameraPose(renderer->camera).eye, now, 0, false);
  EXPECT_TRUE(sortActive());
  waitForIdleSort();
  EXPECT_EQ(renderer->sortState.readBufferIndex, 2);
  EXPECT_EQ(recorder.passesLabelled("Radix Gen Keys").size(), 1u);
  const auto order = publishedOrder();
  ASSERT_EQ(order.size(), 300u);
  const auto depths = viewDepths(makeSortUniforms(u, renderer->camera, cameraPose(renderer->camera).eye));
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
  ASSERT_TRUE(renderer->hasLodTree);
  ASSERT_NE(renderer->lodCompactNodesPtr, nullptr);
  EXPECT_GT(renderer->splatCount, 2000);  // leaves plus interior nodes
  EXPECT_EQ(renderer->visibleCountForDraw, std::min<std::int64_t>(renderer->splatCount, 600'000));
  EXPECT_TRUE(renderer->forceNextSort);

  renderer->maxSplatBudget = 500;
  const Uniforms u = frameUniforms();
  const Vec3 eye = cameraPose(renderer->camera).eye;
  renderer->requestSort(u, eye, now, 0, false);
  waitForIdleSort();
  EXPECT_EQ(renderer->sortState.readBufferIndex, 2);
  EXPECT_EQ(renderer->startupAnimationLodSortCount, 1);
  EXPECT_EQ(recorder.passesLabelled("LOD Gen Keys").size(), 1u);

  // The drawn entries are the CPU cut for this eye, farthest first.
  const auto cut = traverseLodCpu(renderer->lodCompactNodesPtr, renderer->splatCount, 500, eye,
                                  renderer->lodQualityMultiplier, lodPixelScale(u));
  ASSERT_FALSE(cut.empty());
  const auto order = publishedOrder();
  ASSERT_EQ(order.size(), cut.size());
  EXPECT_EQ(renderer->lodGpuLastAcceptedSelectedCount, static_cast<std::int64_t>(cut.size()));
  std::multiset<std::uint32_t> drawn, expected(cut.begin(), cut.end());
  const auto depths = viewDepths(u);
  for (std::size_t k = 0; k < order.size(); ++k) {
    drawn.insert(order[k].index);
    if (k > 0) {
      EXPECT_GE(depths[order[k - 1].index], depths[order[k].index]) << k;
    }
  }
  EXPECT_EQ(drawn, expected);
}

TEST_F(RendererLoad, FailuresEndWithTheirTextsAndPrintTheError) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* printed;
  };
  const Case cases[] = {
      {"short.splat", Bytes(31, 1), "Error loading splats: No data in file\n"},
      {"empty.splat", Bytes(), "Error loading splats: No data in file\n"},
  };
  for (const Case& c : cases) {
    printed.str("");
    failures.clear();
    loadAndWait(write(c.bytes, c.name));
    ASSERT_EQ(failures, std::vector<std::string>{"Load Failed / Format not supported."}) << c.name;
    EXPECT_EQ(printed.str(), c.printed);
    EXPECT_FALSE(renderer->isLoading);
    EXPECT_FALSE(renderer->loadTask);
  }
  failures.clear();
  loadAndWait((dir_ / "missing.splat").string());
  EXPECT_EQ(failures, std::vector<std::string>{"Load Failed / Format not supported."});
  EXPECT_EQ(completed, 0);
}

TEST_F(RendererLoad, ASecondLoadWhileOneRunsIsIgnored) {
  renderer->enableLodRenderingPath = false;
  const std::string first = write(scatteredScene(40), "first.splat");
  const std::string second = write(scatteredScene(50), "second.splat");
  renderer->load(first);
  renderer->load(second);
  ASSERT_TRUE(main.runUntil([&] { return completed == 1; }, 60s));
  main.runAll();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(renderer->splatCount, 40);
}

// A window closed mid-load: the release waits for the load, and the load's end finds the
// renderer shutting down instead of making buffers after the release.
TEST_F(RendererLoad, ShutdownDuringALoadLeavesNothingBehind) {
  renderer->enableLodRenderingPath = false;
  renderer->load(write(scatteredScene(400)));
  renderer->shutdown();
  runGlobal();  // the release, which joins the load
  EXPECT_TRUE(renderer->didReleaseResources);
  main.runAll();
  EXPECT_FALSE(renderer->splatBuf);
  EXPECT_FALSE(renderer->sort.depthIndexBuffers);
  EXPECT_EQ(renderer->splatCount, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(failures.empty());
}

// The renderer's last owner lets go while its load runs: the load ends the renderer's life on
// the main thread, not on the thread the release would have to join.
TEST_F(RendererLoad, DroppingTheRendererDuringALoadEndsItOnTheMainThread) {
  renderer->enableLodRenderingPath = false;
  std::weak_ptr<SplatRenderer> weak = renderer;
  renderer->load(write(scatteredScene(400)));
  renderer.reset();
  ASSERT_TRUE(main.runUntil([&] { return weak.expired(); }, 60s));
}

TEST_F(RendererLoad, ARevealIsDeliveredOncePerGenerationAndAStaleOneIsDropped) {
  int revealed = 0;
  renderer->callbacks.onInitialRADRevealReady = [&] { ++revealed; };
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

// A load replaces the scene while a sort of the old one is in flight: the old completion lands
// after the new scene is installed and must not publish into it.
TEST_F(RendererLoad, ACompletionOfTheReplacedSceneIsDropped) {
  renderer->enableLodRenderingPath = false;
  loadAndWait(write(scatteredScene(300), "old.splat"));
  renderer->requestSort(frameUniforms(), cameraPose(renderer->camera).eye, now, 0, false);
  auto oldCompletion = main.take(60s);
  ASSERT_TRUE(oldCompletion);

  renderer->load(write(scatteredScene(20), "new.splat"));
  ASSERT_TRUE(main.runUntil([&] { return completed == 2; }, 60s));
  oldCompletion();
  EXPECT_EQ(renderer->visibleCountForDraw, 20);
  EXPECT_EQ(renderer->sortState.readBufferIndex, 1);
  EXPECT_FALSE(sortActive());
}

}  // namespace
}  // namespace nimbrel
