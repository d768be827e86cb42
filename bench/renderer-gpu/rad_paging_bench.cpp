// Paged RAD streaming on its CPU side: one cycle's worth of chunk decodes into host pages (16
// chunks, the loads a cycle allows), and the time from opening a 1M-splat file on a loopback HTTP
// server to the first view's reveal through the paged road, with cycles paced as the renderer
// re-cuts a streamed scene (every 0.1 s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_test_file.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/load/fake_renderer_services.h"
#include "app/renderer/paging/rad_paged_load.h"
#include "app/renderer/paging/rad_paging.h"
#include "app/renderer/load/rad_scene_load.h"

namespace {

using namespace nimbrel;

constexpr std::int64_t kSplats = 1 << 20;  // 16 chunks
constexpr int kCycleLoads = 16;

const std::vector<std::uint8_t>& millionPagedBytes(int shDegree) {
  static std::vector<std::uint8_t> files[4];
  auto& bytes = files[shDegree];
  if (bytes.empty()) bytes = assembleRADFile(makeTestFile(makeTestSplats(kSplats, shDegree, true, 1), kRADPageSplats));
  return bytes;
}

// state.range(0): SH degree; state.range(1): 1 for the processing cycle, 0 for one loadRADChunk
// after another. Each iteration loads 16 chunks into 16 free pages: one full cycle.
void BM_RADPagedCycleOf16ChunkLoads(benchmark::State& state) {
  const int shDegree = static_cast<int>(state.range(0));
  const bool cycle = state.range(1) != 0;
  auto source = std::make_shared<MemoryRADChunkSource>(millionPagedBytes(shDegree));
  const RADMetadataRead metadata = readRADMetadata(*source);
  const auto slots = static_cast<std::size_t>(kCycleLoads) * kRADPageSplats;
  std::vector<Splat> splats(slots);
  std::vector<CompactLodNode> nodes(slots);
  const int k = shDegree >= 1 ? ((shDegree + 1) * (shDegree + 1) - 1) * 3 : 0;
  std::vector<std::uint16_t> sh(slots * static_cast<std::size_t>(k));
  HostRADPageWriter writer(splats, nodes, sh);
  std::vector<std::uint32_t> wanted;
  for (std::uint32_t c = 0; c < kCycleLoads; ++c) wanted.push_back(c);
  for (auto _ : state) {
    state.PauseTiming();
    auto paged = makeRADPagedState(source, metadata, kCycleLoads);
    paged->shDegree = shDegree;
    applyRADChunkRequests(*paged, wanted);
    state.ResumeTiming();
    if (cycle) {
      processPendingRADChunks(*paged, {1024, kCycleLoads}, writer);
    } else {
      for (std::int64_t c = 0; c < kCycleLoads; ++c) loadRADChunk(*paged, c, {}, writer);
    }
    if (residentChunkCount(*paged) != kCycleLoads) state.SkipWithError("a chunk did not load");
  }
  state.SetItemsProcessed(state.iterations() * kCycleLoads);
}

// From the source's open to the reveal target (8 resident chunks), over loopback HTTP with a
// fresh disk cache each time: the load's set-up, then processing cycles 0.1 s apart.
void BM_RADPagedRevealOverLoopbackHttp1M(benchmark::State& state) {
  const std::string content(millionPagedBytes(0).begin(), millionPagedBytes(0).end());
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content, r); });
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("rad-paging-bench-" + std::to_string(::getpid()));
  int cycles = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(cache);
    FakeRendererServices renderer;
    RADLoadOptions options;
    options.http.cacheBase = cache;
    options.setupPagedRAD = [&renderer](std::shared_ptr<RADChunkSource> source, const RADMetadataRead& metadata) {
      return setupPagedRAD(renderer, std::move(source), metadata);
    };
    loadRAD(renderer, server.url("/scene.rad"), options);
    renderer.drainMainQueue();
    const std::shared_ptr<RADPagedState> paged = renderer.scene.radPaged;
    if (!paged) {
      state.SkipWithError("the scene did not page");
      break;
    }
    const auto slots = static_cast<std::size_t>(paged->maxPages) * kRADPageSplats;
    std::vector<Splat> splats(slots);
    std::vector<CompactLodNode> nodes(slots);
    std::vector<std::uint16_t> sh;
    HostRADPageWriter writer(splats, nodes, sh);
    const RADPagingLimits limits{1024, radPagedLoadsPerCycle(*paged->source, 16)};
    for (cycles = 0; residentChunkCount(*paged) < paged->revealTargetPages && cycles < 600; ++cycles) {
      if (cycles > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      processPendingRADChunks(*paged, limits, writer);
      applyRADChunkRequests(*paged, {});
    }
    if (residentChunkCount(*paged) < paged->revealTargetPages) state.SkipWithError("the reveal never came");
  }
  std::filesystem::remove_all(cache);
  state.counters["cycles"] = cycles;
}

BENCHMARK(BM_RADPagedCycleOf16ChunkLoads)
    ->Args({0, 0})->Args({0, 1})->Args({3, 0})->Args({3, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RADPagedRevealOverLoopbackHttp1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
