// The tiny LOD build (1M and 5M splats) and the CPU LOD cut at budgets of 425k, 850k and 3.4M
// over a tree of about 5M nodes, both native CPU code. Counters: peak_MiB is the process's peak
// resident memory during the benchmark; nodes the tree's size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "app/cpu-lod/lod_cut.h"
#include "app/cpu-lod/tiny_lod_build.h"
#include "app/splat/half.h"
#include "app/splat/splat_records.h"
#include "bench/renderer-gpu/peak_memory.h"
#include "bench/renderer-gpu/random_lod_tree.h"

namespace {

using namespace nimbrel;

using bench::randomScene;

void BM_TinyLodBuild(benchmark::State& state) {
  const std::vector<Splat>& scene = randomScene(state.range(0));
  bench::resetPeakResident();
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    TinyLodOutput out{};
    const int status = tiny_lod_build_cpu(scene.data(), static_cast<std::uint32_t>(scene.size()), 32, nullptr, 0,
                                          &out, 1.5f, 250.0f);
    if (status != 0) state.SkipWithError("tiny LOD build failed");
    nodes = out.count;
    tiny_lod_output_free(&out);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MiB"] = bench::peakResidentMiB();
}
BENCHMARK(BM_TinyLodBuild)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// About 5M nodes: the tiny build of 3.4M splats.
const std::vector<LodCutNode>& fiveMillionNodeTree() { return bench::randomLodTree(3'400'000); }

void BM_LodCutCpu(benchmark::State& state) {
  const std::vector<LodCutNode>& tree = fiveMillionNodeTree();
  const auto budget = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint32_t> out(budget);
  const float pixelScale = bench::pixelScale1080p();
  bench::resetPeakResident();
  std::int32_t selected = 0;
  for (auto _ : state) {
    selected = lod_cut_select(tree.data(), static_cast<std::int32_t>(tree.size()), budget, out.data(),
                              static_cast<std::int32_t>(budget), 0.5f, -1.0f, 2.0f, 0.2f, pixelScale);
    benchmark::DoNotOptimize(selected);
  }
  state.counters["nodes"] = static_cast<double>(tree.size());
  state.counters["selected"] = selected;
  state.counters["peak_MiB"] = bench::peakResidentMiB();
}
BENCHMARK(BM_LodCutCpu)->Arg(425'000)->Arg(850'000)->Arg(3'400'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
