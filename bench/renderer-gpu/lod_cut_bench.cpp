// The GPU LOD cut against the CPU LOD cut of the same tree, eye and budget (425k, 850k, 3.4M): the
// tiny LOD tree over 4M random splats (about 6.6M nodes), seen from inside the scene at the
// renderer's default quality, where every cut fills its budget; and from outside the scene at
// growing distances under the 3.4M budget, where the whole cut fits. The GPU figure is what the LOD job spends on an accepted cut: the
// waves with their read-backs, the wait, and the read of the selection; the CPU figure is
// traverseLodCpu. Counters: selected (the cut's size), accepted (1 when the LOD job would keep the
// GPU cut with the default hybrid settings), nodes, peak_MiB (the process's peak resident memory).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "app/renderer/lod/gpu_lod_cut.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/device/renderer_pipelines.h"
#include "app/shaders/shader_library.h"
#include "app/tasks/serial_queue.h"
#include "bench/renderer-gpu/peak_memory.h"
#include "bench/renderer-gpu/random_lod_tree.h"

namespace {

using namespace nimbrel;

constexpr std::int64_t kLeaves = 4'000'000;
constexpr Vec3 kEye{0.5f, -1.0f, 2.0f};

// Inside the scene, or `distance` units in front of its centre.
Vec3 eyeFor(std::int64_t distance) { return distance == 0 ? kEye : Vec3{0, 0, -static_cast<float>(distance)}; }
constexpr float kQuality = 0.2f;

const std::vector<LodCutNode>& tree() { return bench::randomLodTree(kLeaves); }
const CompactLodNode* treeNodes() { return reinterpret_cast<const CompactLodNode*>(tree().data()); }

struct GpuCutRig {
  GpuCutRig() : queue(library.context(), std::make_shared<tasks::SerialQueue>()) {
    buildLodPipelines(library, pipelines);
    nodes = makeReadyBuffer(library.context(), tree().size() * sizeof(LodCutNode));
    queue.write(*nodes, tree().data(), tree().size() * sizeof(LodCutNode));
  }
  const ShaderLibrary& library = ShaderLibrary::shared();
  GpuQueue queue;
  LodPipelines pipelines;
  LodTraversalBuffers buffers;
  std::optional<compute::Buffer> nodes;
  std::optional<compute::Buffer> selected;
};

GpuCutRig& rig() {
  static GpuCutRig r;
  return r;
}

void BM_LodCutGpu(benchmark::State& state) {
  const std::int64_t budget = state.range(0);
  const auto count = static_cast<std::int64_t>(tree().size());
  GpuCutRig& g = rig();
  if (!ensureLodTraversalBuffers(g.library.context(), g.buffers, g.selected ? &*g.selected : nullptr,
                                 [&](compute::Buffer b) { g.selected = std::move(b); }, count, budget)) {
    state.SkipWithError("no traversal buffers");
    return;
  }
  const LodTraverseParams params = lodTraverseParams(eyeFor(state.range(1)), kQuality, bench::pixelScale1080p(),
                                                     static_cast<std::uint32_t>(count), budget, g.buffers);
  const GpuLodCut cut{g.queue, g.pipelines, g.buffers, nullptr, 24, 128};
  std::vector<std::uint32_t> selection;
  LodCutJudgement judgement;
  // The driver builds a kernel for the device at its first launch: not part of a cut's cost.
  traverseLodTreeGpu(cut, *g.nodes, *g.selected, params);
  bench::resetPeakResident();
  for (auto _ : state) {
    const LodGpuTraverseCapture capture = traverseLodTreeGpu(cut, *g.nodes, *g.selected, params);
    judgement = judgeGpuLodCut(capture, budget, g.buffers.selectedCapacity, LodHybridSettings{}, 0);
    selection.resize(judgement.selected);
    g.queue.read(*g.selected, selection.data(), selection.size() * 4);
    benchmark::DoNotOptimize(selection.data());
  }
  state.counters["nodes"] = static_cast<double>(count);
  state.counters["selected"] = static_cast<double>(judgement.selected);
  state.counters["accepted"] = judgement.verdict == LodCutVerdict::accepted ? 1 : 0;
  state.counters["peak_MiB"] = bench::peakResidentMiB();
}
// Arguments: budget, eye distance (0: inside the scene).
void cutCases(benchmark::internal::Benchmark* b) {
  for (const std::int64_t budget : {425'000, 850'000, 3'400'000}) b->Args({budget, 0});
  for (const std::int64_t distance : {40, 80, 160}) b->Args({3'400'000, distance});
}
BENCHMARK(BM_LodCutGpu)->Apply(cutCases)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LodCutCpuSameTree(benchmark::State& state) {
  const std::int64_t budget = state.range(0);
  const auto count = static_cast<std::int64_t>(tree().size());
  std::vector<std::uint32_t> selection;
  bench::resetPeakResident();
  for (auto _ : state) {
    selection = traverseLodCpu(treeNodes(), count, budget, eyeFor(state.range(1)), kQuality, bench::pixelScale1080p());
    benchmark::DoNotOptimize(selection.data());
  }
  state.counters["nodes"] = static_cast<double>(count);
  state.counters["selected"] = static_cast<double>(selection.size());
  state.counters["peak_MiB"] = bench::peakResidentMiB();
}
BENCHMARK(BM_LodCutCpuSameTree)->Apply(cutCases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
