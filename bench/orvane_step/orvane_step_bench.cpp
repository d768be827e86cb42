// Whole training steps on the OpenCL device, at 128x96 with 10,000 splats and 256x192 with 50,000
// (yield off), on the synthetic scene started as a COLMAP point cloud would start it:
//   BM_Step            per-step time split by the ORVANE_PROFILE phases, the forward raster
//                      alone on the same step's lists, and the step's multiple of it; the
//                      variants fused/chained SSIM and tiled/scanline backward
//   BM_Adam, BM_DeviceCopy   each Adam kernel's effective bytes per second, and a device copy
//                      moving the same bytes
//   BM_RasterForward   the OpenCL forward raster against a oneTBB host loop compositing the same
//                      tile lists (the host result is checked against the device's)
//   BM_StartUp         engine construction (program build) and the first step, in a fresh
//                      process, with an empty and with a filled POCL_CACHE_DIR
//   BM_SmallestAppSettings   iterations per second at 1920 pixels and 50,000 splats, with the
//                      desktop-friendly yield the app always asks for, and without it
// Run: orvane_step_bench [--benchmark_filter=...]; POCL_MAX_PTHREAD_COUNT unset uses every core.
// On a shared machine the all-core figures swing with the load; for the ratios (step per raster,
// device raster per host loop) a pinned single core is steadier:
//   POCL_MAX_PTHREAD_COUNT=1 taskset -c 3 orvane_step_bench   (oneTBB follows the affinity mask)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_scene.h"
#include "host_composite.h"
#include "orvane/engine/gpu_context.h"
#include "orvane/engine/gpu_context_impl.h"
#include "profiled_step.h"
#include "step_kernels.h"
#include "platform/compute/transfer.h"

namespace {

using namespace orvane;
using namespace orvane::bench;

struct Size {
  std::uint32_t width, height, splats;
};
// 0 and 1: the sizes of the step benchmarks; 2: the app's smallest training settings (images
// capped at 1920 pixels, here a 16:9 frame, and the lowest splat limit it passes, 50,000).
constexpr Size kSizes[] = {{128, 96, 10000}, {256, 192, 50000}, {1920, 1080, 50000}};

GpuContext& engine() {
  static GpuContext* context = new GpuContext(ORVANE_KERNEL_FILE);  // one program build
  return *context;
}

const BenchScene& sceneOf(int size) {
  static std::map<int, std::unique_ptr<BenchScene>> scenes;
  auto& scene = scenes[size];
  if (!scene) {
    const Size& s = kSizes[size];
    scene = std::make_unique<BenchScene>(makeBenchScene(s.width, s.height, s.splats, size == 2 ? 3 : 6));
  }
  return *scene;
}

void setSwitch(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// A training run from the scene's starting model with a fresh optimizer state.
struct Run {
  const BenchScene& scene;
  SplatData splats;
  TrainConfig train;
  ModelConfig model;
  std::uint32_t iteration = 0;

  explicit Run(int size, std::uint32_t warmUpSteps) : scene(sceneOf(size)), splats(scene.splats) {
    std::vector<std::uint32_t> rows(splats.count());
    for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
    engine().remapOptimizerState(rows, std::uint32_t(rows.size()), splats.shDegree);
    for (std::uint32_t i = 0; i < warmUpSteps; ++i) step();
  }
  std::size_t view() const { return iteration % scene.images.size(); }
  const Image& target() const { return scene.images[view()]; }
  ProfiledStep step() {
    const std::size_t v = view();
    ProfiledStep s = profiledTrainStep(engine(), splats, scene.images[v], scene.cameras[v], train, model, iteration);
    if (!std::isfinite(s.result.loss) || s.result.visible == 0) throw std::runtime_error("step failed");
    ++iteration;
    return s;
  }
};

bool isBackwardLossOrAdam(const std::string& phase) {
  return phase == "l1_loss" || phase == "ssim" || phase == "ssim_fused" ||
         phase == "raster_backward_tiled" || phase == "raster_backward" ||
         phase == "project_backward_refine_stats_adam";
}

// Arg 0: size. Arg 1: 0 fused SSIM and tiled backward (a GPU's defaults), 1 chained SSIM (a CPU
// device's default), 2 scanline backward. Iteration time: the trainStep call.
void BM_Step(benchmark::State& state) {
  const int size = int(state.range(0)), variant = int(state.range(1));
  setSwitch("ORVANE_FUSED_SSIM", variant == 1 ? "0" : "1");
  setSwitch("ORVANE_RASTER_BWD_TILED", variant == 2 ? "0" : nullptr);
  Run run(size, size == 2 ? 5 : 20);
  std::map<std::string, double> phaseSums;
  double rasterAlone = 0, backwardLossAdam = 0, wall = 0, visible = 0;
  for (auto _ : state) {
    const std::uint32_t width = run.target().width, height = run.target().height;
    const ProfiledStep step = run.step();
    state.SetIterationTime(step.wallMs / 1000.0);
    for (const auto& [name, ms] : step.phases) {
      phaseSums[name] += ms;
      if (isBackwardLossOrAdam(name)) backwardLossAdam += ms;
    }
    wall += step.wallMs;
    visible += step.result.visible;
    rasterAlone += rasterForwardAloneMs(engine().impl(), width, height);
  }
  const double n = double(state.iterations());
  for (const auto& [name, sum] : phaseSums) state.counters[name + "_ms"] = sum / n;
  state.counters["raster_alone_ms"] = rasterAlone / n;
  state.counters["step_per_raster"] = wall / rasterAlone;
  state.counters["bwd_loss_adam_per_raster"] = backwardLossAdam / rasterAlone;
  state.counters["visible"] = visible / n;
  const char* labels[] = {"fused SSIM, tiled backward", "chained SSIM, tiled backward",
                          "fused SSIM, scanline backward"};
  state.SetLabel(labels[variant]);
  setSwitch("ORVANE_FUSED_SSIM", nullptr);
  setSwitch("ORVANE_RASTER_BWD_TILED", nullptr);
}
BENCHMARK(BM_Step)
    ->ArgsProduct({{0}, {0, 1, 2}})->Iterations(60)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Step)
    ->ArgsProduct({{1}, {0, 1, 2}})->Iterations(30)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
// The SSIM variants at the app's smallest settings, where the loss is a larger share of the step.
BENCHMARK(BM_Step)
    ->ArgsProduct({{2}, {0, 1}})->Iterations(6)
    ->Unit(benchmark::kMillisecond)->UseManualTime();

const char* groupName(int group) {
  const char* names[] = {"transforms", "sh", "opacity", "all three"};
  return names[group];
}

std::size_t trafficOf(const SplatData& splats, int group) {
  if (group < 3) return adamTrafficBytes(splats, AdamGroup(group));
  std::size_t sum = 0;
  for (int g = 0; g < 3; ++g) sum += adamTrafficBytes(splats, AdamGroup(g));
  return sum;
}

// Arg 0: size; arg 1: group (0 transforms, 1 SH, 2 opacity, 3 all three). Bytes as if every
// element were updated (the transforms of splats that drew nothing are skipped: see "drawn").
void BM_Adam(benchmark::State& state) {
  const int size = int(state.range(0)), group = int(state.range(1));
  Run run(size, 3);  // one step's gradients are all the kernels need
  GpuContext::Impl& s = engine().impl();
  std::vector<std::uint32_t> counts(run.splats.count());
  compute::readBuffer(s.context(), s.rasterSplatValues.buffer, counts);
  std::size_t drawn = 0;
  for (std::uint32_t c : counts) drawn += c != 0;
  for (auto _ : state) {
    double ms = 0;
    for (int g = 0; g < 3; ++g)
      if (group == 3 || group == g) ms += adamKernelMs(s, run.splats, run.train, run.iteration, AdamGroup(g));
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(trafficOf(run.splats, group)));
  state.counters["drawn"] = double(drawn) / double(counts.size());
  state.SetLabel(groupName(group));
}
BENCHMARK(BM_Adam)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseManualTime();

// The same bytes moved by clEnqueueCopyBuffer: half of them read, half written.
void BM_DeviceCopy(benchmark::State& state) {
  const int size = int(state.range(0)), group = int(state.range(1));
  const SplatData& splats = sceneOf(size).splats;
  const std::size_t traffic = trafficOf(splats, group);
  for (auto _ : state) state.SetIterationTime(deviceCopyMs(engine().impl(), traffic / 2) / 1000.0);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(traffic));
  state.SetLabel(std::string("bytes of ") + groupName(group));
}
BENCHMARK(BM_DeviceCopy)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseManualTime();

// Arg 0: size; arg 1: 0 the OpenCL raster kernel, 1 the oneTBB host loop, over one step's lists.
void BM_RasterForward(benchmark::State& state) {
  const int size = int(state.range(0)), path = int(state.range(1));
  Run run(size, 20);
  GpuContext::Impl& s = engine().impl();
  const ProfiledStep step = run.step();
  const TileLists lists = readTileLists(s, step.result.visible);
  std::vector<float> deviceImage(std::size_t(lists.width) * lists.height * 4);
  compute::readBuffer(s.context(), s.renderedImageBuffer.buffer, deviceImage);
  std::vector<std::uint32_t> deviceCounts(run.splats.count()), hostCounts(run.splats.count(), 0);
  compute::readBuffer(s.context(), s.rasterSplatValues.buffer, deviceCounts);

  std::vector<float> hostImage;
  compositeOnHost(lists, hostImage, hostCounts);  // checked once against the device
  double largest = 0;
  for (std::size_t i = 0; i < deviceImage.size(); ++i)
    largest = std::max(largest, double(std::fabs(deviceImage[i] - hostImage[i])));
  std::size_t countMismatches = 0;
  for (std::size_t i = 0; i < hostCounts.size(); ++i) countMismatches += hostCounts[i] != deviceCounts[i];

  for (auto _ : state) {
    if (path == 0) {
      state.SetIterationTime(rasterForwardAloneMs(s, lists.width, lists.height) / 1000.0);
    } else {
      std::fill(hostCounts.begin(), hostCounts.end(), 0u);
      const auto start = std::chrono::steady_clock::now();
      compositeOnHost(lists, hostImage, hostCounts);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["pairs"] = double(lists.entries.size());
  state.counters["visible"] = double(lists.records.size());
  state.counters["host_vs_device_max_abs"] = largest;
  state.counters["count_mismatches"] = double(countMismatches);
  state.SetLabel(path == 0 ? "OpenCL" : "oneTBB host loop");
}
BENCHMARK(BM_RasterForward)->ArgsProduct({{0, 1}, {0, 1}})->MinTime(1.0)
    ->Unit(benchmark::kMillisecond)->UseManualTime();

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs this program's start-up probe with the given cache folder; returns its two times (ms).
std::pair<double, double> startUpInChild(const std::filesystem::path& cache) {
  const std::string command = "POCL_CACHE_DIR='" + cache.string() + "' '" + selfPath() + "' --start-up-probe";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  double construct = -1, firstStep = -1;
  if (std::fscanf(pipe, "%lf %lf", &construct, &firstStep) != 2) construct = firstStep = -1;
  if (pclose(pipe) != 0 || construct < 0) throw std::runtime_error("start-up probe failed");
  return {construct, firstStep};
}

// Arg: 0 cold (an empty cache folder each time), 1 warm (the folder a cold start filled).
// Iteration time: engine construction plus the first step, measured inside the child.
void BM_StartUp(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  char pattern[] = "/tmp/orvane-step-bench-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path root = pattern;
  if (warm) startUpInChild(root / "cache");
  double construct = 0, firstStep = 0;
  int run = 0;
  for (auto _ : state) {
    const auto [c, f] = startUpInChild(warm ? root / "cache" : root / std::to_string(run++));
    construct += c;
    firstStep += f;
    state.SetIterationTime((c + f) / 1000.0);
  }
  std::filesystem::remove_all(root);
  state.counters["construct_ms"] = construct / double(state.iterations());
  state.counters["first_step_ms"] = firstStep / double(state.iterations());
  state.SetLabel(warm ? "warm cache" : "empty cache");
}
BENCHMARK(BM_StartUp)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StartUp)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// The child's side: the engine's construction, then one 128x96 step of a small scene (PoCL
// finishes compiling each kernel at its first launch). Prints both in milliseconds.
int startUpProbe() {
  using clock = std::chrono::steady_clock;
  unsetenv("ORVANE_PROFILE");  // inherited from the parent; the child reports its own two times
  const BenchScene scene = makeBenchScene(128, 96, 2000, 3);
  const auto start = clock::now();
  GpuContext context(ORVANE_KERNEL_FILE);
  const auto built = clock::now();
  SplatData splats = scene.splats;
  const TrainStepResult r = context.trainStep(splats, scene.images[0], scene.cameras[0], TrainConfig{}, ModelConfig{}, 0);
  const auto stepped = clock::now();
  if (!std::isfinite(r.loss) || r.visible == 0) return 1;
  std::printf("%.3f %.3f\n", std::chrono::duration<double, std::milli>(built - start).count(),
              std::chrono::duration<double, std::milli>(stepped - built).count());
  return 0;
}

// Arg: the yield after each command in milliseconds (the app's desktop-friendly mode gives 5).
void BM_SmallestAppSettings(benchmark::State& state) {
  Run run(2, 5);
  run.train.gpuYieldMs = std::uint32_t(state.range(0));
  std::map<std::string, double> phaseSums;
  double wall = 0;
  for (auto _ : state) {
    const ProfiledStep step = run.step();
    state.SetIterationTime(step.wallMs / 1000.0);
    for (const auto& [name, ms] : step.phases) phaseSums[name] += ms;
    wall += step.wallMs;
  }
  const double n = double(state.iterations());
  for (const auto& [name, sum] : phaseSums) state.counters[name + "_ms"] = sum / n;
  state.counters["iter_per_s"] = 1000.0 * n / wall;
  state.SetLabel(std::to_string(kSizes[2].width) + "x" + std::to_string(kSizes[2].height) + ", " +
                 std::to_string(kSizes[2].splats) + " splats, yield " + std::to_string(state.range(0)) + " ms");
}
BENCHMARK(BM_SmallestAppSettings)->Arg(0)->Arg(5)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--start-up-probe") == 0) return startUpProbe();
  enableStepProfiling();
  if (!engine().available()) {
    std::fprintf(stderr, "No OpenCL device: nothing to measure\n");
    return 1;
  }
  benchmark::AddCustomContext("device", engine().impl().context().device()->name);
  benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("load_average_at_start", loadAverage());
  const char* threads = std::getenv("POCL_MAX_PTHREAD_COUNT");
  benchmark::AddCustomContext("POCL_MAX_PTHREAD_COUNT", threads ? threads : "unset");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
