// The renderer's RAD load, whole-file road, on its CPU side (the device buffers are byte copies):
// a 1M-splat file decoded chunk by chunk through a chunk source against the reader's decode of the
// file held whole, a load cut to half the scene by the memory cap, and the whole load from a
// loopback HTTP server until finishLoad runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_test_file.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/load/fake_renderer_services.h"
#include "app/renderer/load/rad_scene_load.h"
#include "app/renderer/load/rad_source_decode.h"

namespace {

using namespace nimbrel;

constexpr std::int64_t kSplats = 1 << 20;

const std::vector<std::uint8_t>& millionBytes() {
  static const std::vector<std::uint8_t> bytes =
      assembleRADFile(makeTestFile(makeTestSplats(kSplats, 0, true, 1), 65536));
  return bytes;
}

void BM_RADWholeFileDecodeHeldWhole1M(benchmark::State& state) {
  const auto& bytes = millionBytes();
  for (auto _ : state) benchmark::DoNotOptimize(decodeRADContainer(bytes, INT64_MAX, true));
  state.SetItemsProcessed(state.iterations() * kSplats);
}

// state.range(0): the splats kept, out of 1M.
void BM_RADWholeFileDecodeChunkByChunk(benchmark::State& state) {
  MemoryRADChunkSource source(millionBytes());
  const RADMetadataRead metadata = readRADMetadata(source);
  for (auto _ : state) benchmark::DoNotOptimize(decodeRADScene(source, metadata, state.range(0), true));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// From the source's open to finishLoad, over loopback HTTP with a fresh disk cache each time.
void BM_RADWholeFileLoadOverLoopbackHttp1M(benchmark::State& state) {
  const std::string content(millionBytes().begin(), millionBytes().end());
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content, r); });
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("rad-load-bench-" + std::to_string(::getpid()));
  RADLoadOptions options;
  options.http.cacheBase = cache;
  for (auto _ : state) {
    std::filesystem::remove_all(cache);
    FakeRendererServices renderer;
    renderer.paged = false;
    loadRAD(renderer, server.url("/scene.rad"), options);
    renderer.drainMainQueue();
    if (renderer.scene.splatCount != kSplats) state.SkipWithError("the scene did not load whole");
  }
  std::filesystem::remove_all(cache);
  state.SetItemsProcessed(state.iterations() * kSplats);
}

BENCHMARK(BM_RADWholeFileDecodeHeldWhole1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RADWholeFileDecodeChunkByChunk)->Arg(kSplats)->Arg(kSplats / 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RADWholeFileLoadOverLoopbackHttp1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
