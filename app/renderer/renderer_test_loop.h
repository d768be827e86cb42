// Test support for SplatRenderer on the device: a main thread run by hand, a fixed media clock,
// and the renderer's printed output and encoded passes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/render_math.h"
#include "app/renderer/splat_renderer.h"

namespace nimbrel::testing {

struct MainLoop {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> work;
  void post(std::function<void()> f) {
    {
      const std::lock_guard lock(mutex);
      work.push_back(std::move(f));
    }
    posted.notify_all();
  }
  // Waits, at most `limit`, until something was posted.
  bool waitForWork(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, limit, [&] { return !work.empty(); });
  }
  // The oldest posted work, taken out without running it (waits at most `limit`).
  std::function<void()> take(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    if (!posted.wait_for(lock, limit, [&] { return !work.empty(); })) return nullptr;
    auto next = std::move(work.front());
    work.pop_front();
    return next;
  }
  int runAll() {
    int ran = 0;
    for (;;) {
      std::function<void()> next;
      {
        const std::lock_guard lock(mutex);
        if (work.empty()) return ran;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
      ++ran;
    }
  }
  // Runs posted work until `done` holds, waiting at most `limit` for each next piece of work.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    while (!done()) {
      if (runAll() == 0 && !waitForWork(limit)) return done();
    }
    return true;
  }
};

class RendererTest : public GpuTest {
 protected:
  RendererEnvironment environment() {
    RendererEnvironment env = defaultRendererEnvironment([this](auto f) { main.post(std::move(f)); });
    env.mediaTime = [this] { return now; };
    env.postNotification = [this](const RendererNotification& n) { notifications.push_back(n); };
    env.out = &printed;
    env.recorder = &recorder;
    if (device) env.device = *device;
    return env;
  }

  MainLoop main;
  std::vector<RendererNotification> notifications;
  std::ostringstream printed;
  CommandRecorder recorder;
  double now = 42.0;
  // The device the renderer believes it runs on, when not the one it does (PoCL's CPU device).
  std::optional<ComputeDeviceProfile> device;
};

using Bytes = std::vector<std::uint8_t>;

// One .splat record: position, scale, colour, identity rotation.
inline void addRecord(Bytes& out, float x, float y, float z, float scale = 0.05f) {
  const std::size_t at = out.size();
  out.resize(at + 32);
  const float values[6] = {x, y, z, scale, scale, scale};
  std::memcpy(&out[at], values, sizeof values);
  const std::uint8_t tail[8] = {200, 100, 50, 255, 255, 128, 128, 128};
  std::memcpy(&out[at + 24], tail, sizeof tail);
}

// `count` splats scattered in a box in front of the default camera.
inline Bytes scatteredScene(int count, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
  Bytes bytes;
  for (int i = 0; i < count; ++i) addRecord(bytes, coordinate(random), coordinate(random), coordinate(random));
  return bytes;
}

// A renderer with a temporary folder for scene files, its load callbacks counted.
class RendererLoad : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("renderer-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    renderer = SplatRenderer::create(environment());
    renderer->callbacks().onLoadComplete = [this] { ++completed; };
    renderer->callbacks().onLoadFailed = [this](const std::string& title, const std::string& message) {
      failures.push_back(title + " / " + message);
    };
  }
  void TearDown() override {
    if (renderer) {
      renderer->shutdown();
      renderer->waitUntilReleased();
      // A completion that arrived after the release may still hand the renderer to this loop:
      // it ends here, before the loop does.
      const std::weak_ptr<SplatRenderer> weak = renderer;
      renderer.reset();
      main.runUntil([&] { return weak.expired(); }, std::chrono::seconds(60));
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
    ASSERT_TRUE(main.runUntil([&] { return completed + static_cast<int>(failures.size()) > before; }, std::chrono::seconds(60)))
        << "the load never ended";
  }

  // The frame's uniforms for the renderer's current camera.
  Uniforms frameUniforms() const {
    const CameraPose pose = cameraPose(renderer->camera());
    const Mat4 view = pose.view * pose.model;
    const Mat4 projection = perspective(1.0f, 1.5f, 0.01f, 100.0f);
    Uniforms u;
    for (int i = 0; i < 16; ++i) {
      u.viewMatrix[i] = view.m[static_cast<std::size_t>(i)];
      u.projectionMatrix[i] = projection.m[static_cast<std::size_t>(i)];
    }
    u.screenSize[0] = 1200;
    u.screenSize[1] = 800;
    u.splatCount = static_cast<std::uint32_t>(renderer->stats().splatCount);
    return u;
  }

  bool sortActive() { return renderer->stats().isSortActive; }
  // Runs the main thread until no job is in flight (each wait bounded).
  void waitForIdleSort() {
    ASSERT_TRUE(main.runUntil([&] { return !sortActive(); }, std::chrono::seconds(60))) << "the sort never completed";
    main.runAll();
  }

  // The published order: the first visibleCountForDraw records of the read buffer.
  std::vector<DepthIndex> publishedOrder() {
    const auto published = renderer->publishedOrder();
    if (!published || !published->buffers || !published->buffers->depthIndexBuffers) return {};
    const auto& buffers = *published->buffers->depthIndexBuffers;
    return download<DepthIndex>(buffers[static_cast<std::size_t>(published->bufferIndex)],
                                static_cast<std::size_t>(published->count));
  }

  // The view depth of every splat the renderer holds, from its device buffer.
  std::vector<float> viewDepths(const Uniforms& u) {
    const auto installed = renderer->sceneSnapshot();
    const auto splats = download<Splat>(*installed->splats, static_cast<std::size_t>(installed->splatCount));
    Mat4 view;
    for (int i = 0; i < 16; ++i) view.m[static_cast<std::size_t>(i)] = u.viewMatrix[i];
    std::vector<float> depths;
    for (const Splat& s : splats) depths.push_back(-transformPoint(view, {s.position[0], s.position[1], s.position[2]})[2]);
    return depths;
  }

  // The published order draws exactly the nodes of `cut` (any order within), farthest first.
  void expectPublishedOrderIsCut(const Uniforms& u, const std::vector<std::uint32_t>& cut) {
    const auto order = publishedOrder();
    ASSERT_EQ(order.size(), cut.size());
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

  std::filesystem::path dir_;
  std::shared_ptr<SplatRenderer> renderer;
  int completed = 0;
  std::vector<std::string> failures;
};

}  // namespace nimbrel::testing
