// Frame time of the GL presenter: every frame is drawn and read back from the widget
// (grabFramebuffer waits for the GPU), so BM_ReadbackOnly (a frame of 0 splats) is the floor the
// other figures include. BM_OrderUpload adds the copy of a published visible prefix to each
// frame; BM_SceneUpload the copy of the whole scene.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>
#include <random>
#include <vector>

#include "app/renderer/presenter/splat_presenter.h"
#include "app/splat/pack_splat.h"

namespace {

using namespace nimbrel;

// The order refers to splats by index, so both must come from the same cloud when they are handed
// to a presenter.
struct Scene {
  std::vector<Splat> splats;
  std::vector<DepthIndex> order;
};

// A cloud in front of the camera, every splat visible, drawn back to front.
Scene cloud(std::size_t n) {
  // A fixed seed, so equal n gives the same cloud in each benchmark and each run.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> xy(-2.0f, 2.0f), z(-2.0f, 2.0f), colour(0.0f, 1.0f);
  Scene scene;
  scene.splats.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    scene.splats.push_back(packSplat({xy(random), xy(random) * 0.6f, z(random)}, {0.01f, 0.004f, 0.008f},
                                     {0.1f, 0.2f, 0.3f, 0.9f}, {colour(random), colour(random), colour(random)},
                                     0.7f));
  }
  // The depth field stays 0; the drawing order lies wholly in the sequence of the indices, which
  // the sort below sets.
  for (std::uint32_t i = 0; i < n; ++i) scene.order.push_back({0, i});
  // The camera of makePresenter stands at z = 5 and looks at the origin, so a smaller z is farther
  // away: z = -2 lies 7 units deep, z = 2 only 3. Ascending z therefore means back to front.
  // Moving the camera would need another comparison.
  std::sort(scene.order.begin(), scene.order.end(), [&](DepthIndex a, DepthIndex b) {
    return scene.splats[a.index].position[2] < scene.splats[b.index].position[2];
  });
  return scene;
}

// Makes a shown presenter whose clock, camera and animation state stand still, so that frames
// differ only by what a benchmark changes between them.
std::unique_ptr<SplatPresenter> makePresenter() {
  SplatPresenter::Hooks hooks;
  hooks.mediaTime = [] { return 1000.0; };
  // Drops delayed work, so nothing the presenter schedules this way runs between measured frames.
  hooks.postDelayed = [](std::function<void()>, double) {};
  hooks.camera = [](double) {
    FrameCamera camera;
    camera.pose.eye = {0, 0, 5};
    camera.pose.view = lookAt(camera.pose.eye, {0, 0, 0}, {0, -1, 0});
    camera.pose.model = Mat4::identity();
    return camera;
  };
  auto presenter = std::make_unique<SplatPresenter>(std::move(hooks));
  presenter->settings.skyBoxMode = SkyBoxMode::off;
  presenter->settings.overrideRenderScale = 0.7;
  // Marks the opening animation as over and its end as already scheduled, so the frames show the
  // settled scene.
  presenter->animation.animationStartTime = 0;
  presenter->animation.isInitialAnimationComplete = true;
  presenter->animation.animationEndScheduled = true;
  // Equal to the fixed media time, so the time since the last interaction stays 0 throughout.
  presenter->lastInteractionTime = 1000;
  presenter->resize(1280, 800);
  presenter->show();
  return presenter;
}

void BM_Frame(benchmark::State& state) {
  const Scene scene = cloud(static_cast<std::size_t>(state.range(0)));
  auto presenter = makePresenter();
  presenter->setScene(scene.splats, {}, 0);
  presenter->setOrder(scene.order);
  // An untimed first frame takes the one-time costs of the first draw out of the loop.
  presenter->grabFramebuffer();
  for (auto _ : state) benchmark::DoNotOptimize(presenter->grabFramebuffer());
  state.counters["visible"] = static_cast<double>(scene.order.size());
}
BENCHMARK(BM_Frame)->Arg(100'000)->Arg(500'000)->Arg(850'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadbackOnly(benchmark::State& state) {
  auto presenter = makePresenter();
  presenter->setScene(cloud(1).splats, {}, 0);
  // An empty order draws none of the scene's splats, which leaves the cost of the frame and its
  // readback.
  presenter->setOrder({});
  presenter->grabFramebuffer();
  for (auto _ : state) benchmark::DoNotOptimize(presenter->grabFramebuffer());
}
BENCHMARK(BM_ReadbackOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrderUpload(benchmark::State& state) {
  const Scene scene = cloud(static_cast<std::size_t>(state.range(0)));
  auto presenter = makePresenter();
  presenter->setScene(scene.splats, {}, 0);
  presenter->setOrder(scene.order);
  presenter->grabFramebuffer();
  for (auto _ : state) {
    // Hands over the same order again each time, so the difference from BM_Frame at the same count
    // is the upload.
    presenter->setOrder(scene.order);
    benchmark::DoNotOptimize(presenter->grabFramebuffer());
  }
}
BENCHMARK(BM_OrderUpload)->Arg(850'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneUpload(benchmark::State& state) {
  const Scene scene = cloud(static_cast<std::size_t>(state.range(0)));
  auto presenter = makePresenter();
  // Draws once before there is a scene, so the widget's start-up is not charged to the first
  // upload.
  presenter->grabFramebuffer();
  for (auto _ : state) {
    presenter->setScene(scene.splats, {}, 0);
    presenter->setOrder(scene.order);
    benchmark::DoNotOptimize(presenter->grabFramebuffer());
  }
}
BENCHMARK(BM_SceneUpload)->Arg(850'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own, because a QApplication must exist before any widget is made. Qt takes its own
// options out of argv first, and the benchmark library then reads the rest.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
