// The front of a training step at 256x192 with 50,000 splats: projection, the two depth sorts, and
// tile binning on each path (direct lists, radix, bitonic, host readback, host rebuild).
//   POCL_CACHE_DIR=... orvane_binning_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "orvane/engine/gpu_context.h"
#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/projection_stage.h"
#include "orvane/engine/switches.h"
#include "orvane/engine/tile_binning_stage.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/transfer.h"

namespace {

using namespace orvane;

constexpr std::uint32_t kWidth = 256, kHeight = 192, kSplats = 50000;

// Built on first use, shared by the benchmarks below and never deleted, so no destructor runs at
// exit. State set on it outlives a single Front.
GpuContext& engine() {
  static GpuContext* context = new GpuContext(ORVANE_KERNEL_FILE);
  return *context;
}

// The fixed seed gives each Front the same splats. x and y scale with z, which spans 1 to 5: at z
// = 5, x reaches about 3.5 either way and y about 2.5.
SplatData scene() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  SplatData splats;
  splats.shDegree = 3;
  for (std::uint32_t i = 0; i < kSplats; ++i) {
    const float z = 3.0f + 2.0f * u(rng);
    // A braced list is evaluated left to right, so the order of the draws, and with it the scene,
    // is fixed.
    const float t[10] = {0.7f * z * u(rng), 0.5f * z * u(rng), z, u(rng), u(rng), u(rng), u(rng),
                         -4.5f + 0.7f * u(rng), -4.5f + 0.7f * u(rng), -4.5f + 0.7f * u(rng)};
    splats.transforms.insert(splats.transforms.end(), t, t + 10);
    splats.opacity.push_back(2.0f * u(rng));
    // Degree 3 has (3 + 1)^2 = 16 coefficients per colour channel, times 3 channels = 48.
    for (int k = 0; k < 48; ++k) splats.sh.push_back(0.3f * u(rng));
  }
  return splats;
}

// One step's context over the engine, with the model uploaded once.
struct Front {
  SplatData splats = scene();
  Image target;
  Camera camera;
  TrainConfig train;
  ModelConfig model;
  StepProfiler profiler{false};
  // Initialized from the members above, so it must stay declared after them.
  TrainStepContext step{engine().impl(), splats, target, camera, train, model, 0, profiler};

  Front() {
    target.width = kWidth, target.height = kHeight;
    target.rgba.assign(std::size_t(kWidth) * kHeight * 4, 128);
    camera.fovX = 60 * M_PI / 180, camera.fovY = 45 * M_PI / 180;
    prepareTrainingState(engine().impl(), splats);
    reset();
  }
  // Rebuilds the uniforms from scratch, which also drops the visible count a previous project()
  // stored.
  void reset() {
    step.uniforms = makeUniforms(splats, camera, kWidth, kHeight, train, model, 0);
    step.splatCount = kSplats;
    writeStepUniforms(engine().impl(), step.uniforms);
  }
  // The visible count is known only once projection has run, so the uniforms are written a second
  // time for the stages that follow.
  void project() {
    step.visible = runProjection(step);
    step.uniforms.visibleCount = step.visible;
    writeStepUniforms(engine().impl(), step.uniforms);
  }
};

// A null value unsets the variable. The switches are reset after the environment changes, not
// before, so that no earlier setting lingers.
void setSwitch(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
  resetEngineSwitchesForTesting();
}

void BM_Projection(benchmark::State& state) {
  Front f;
  for (auto _ : state) f.project();
  state.counters["visible"] = f.step.visible;
}
BENCHMARK(BM_Projection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: GPU bitonic (a GPU's default limit); 1: host sort (a CPU device's default).
void BM_DepthSort(benchmark::State& state) {
  // The 50,000 splats lie under the limit of 65,536 and far over the limit of 1.
  setSwitch("ORVANE_PROJECTED_SORT_GPU_LIMIT", state.range(0) == 1 ? "1" : "65536");
  Front f;
  for (auto _ : state) {
    state.PauseTiming();
    f.project();  // unsorted records again
    state.ResumeTiming();
    sortProjected(f.step);
  }
  state.SetLabel(f.profiler.record().projectedSortMode);
  setSwitch("ORVANE_PROJECTED_SORT_GPU_LIMIT", nullptr);
}
BENCHMARK(BM_DepthSort)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: 0 default (radix), 1 bitonic, 2 host readback, 3 host rebuild, 4 direct lists.
void BM_TileBinning(benchmark::State& state) {
  const int path = int(state.range(0));
  // Each variable is set for one path and unset for the others; path 3 leaves all three unset and
  // relies on the capacity below.
  setSwitch("ORVANE_TILE_PAIR_RADIX", path == 1 ? "0" : nullptr);
  setSwitch("ORVANE_TILE_PAIR_SORT_GPU", path == 2 ? "0" : nullptr);
  setSwitch("ORVANE_DIRECT_TILE_LIST_LIMIT", path == 4 ? "536870912" : nullptr);
  GpuContext::Impl& s = engine().impl();
  // This field belongs to the shared engine, so it is put back after the loop.
  s.maxTilePairCapacity = path == 3 ? 1 : 80000000;
  Front f;
  f.project();
  sortProjected(f.step);
  // Projection and sorting ran once above, so only binning is timed.
  for (auto _ : state) runTileBinning(f.step);
  const GpuProfileIterStats& record = f.profiler.record();
  state.SetLabel(record.tileMode);
  state.counters["visible"] = f.step.visible;
  state.counters["pairs"] = record.tilePairs;
  s.maxTilePairCapacity = 80000000;
  setSwitch("ORVANE_TILE_PAIR_RADIX", nullptr);
  setSwitch("ORVANE_TILE_PAIR_SORT_GPU", nullptr);
  setSwitch("ORVANE_DIRECT_TILE_LIST_LIMIT", nullptr);
}
BENCHMARK(BM_TileBinning)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole front of a step with the default settings.
void BM_StepFront(benchmark::State& state) {
  Front f;
  for (auto _ : state) {
    // Needed in each pass because project() overwrote the visible count; its uniform write is part
    // of the measured time.
    f.reset();
    f.project();
    sortProjected(f.step);
    runTileBinning(f.step);
  }
  state.SetLabel(f.profiler.record().projectedSortMode + " + " + f.profiler.record().tileMode);
}
BENCHMARK(BM_StepFront)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
