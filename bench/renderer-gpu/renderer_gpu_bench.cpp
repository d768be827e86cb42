// The renderer's radix depth sort (DepthIndex records, 850k and 5M) and its 64-bit GpuKeySort against
// std::sort of the same keys, and the .splat GPU decode (1M and 5M records, whole-file source)
// against a CPU packSplat loop, and the GPU LOD tree build of a decoded scene (100k and 1M splats,
// without SH and with degree-3 SH re-ordered). GPU figures include waiting for the queue. Counters: peak_MiB is
// the process's peak resident memory during the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/renderer/lod/gpu_lod_tree_build.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/sort/radix_sort.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/load/splat_decode.h"
#include "app/shaders/shader_library.h"
#include "app/splat/pack_splat.h"
#include "app/tasks/serial_queue.h"
#include "bench/renderer-gpu/peak_memory.h"

namespace {

using namespace nimbrel;

using bench::peakResidentMiB;
using bench::resetPeakResident;

// Holds the one queue that the GPU benchmarks here share, built on the shared shader library's
// context. Buffers and pipelines made through library therefore belong to the same context as the
// queue that uses them.
struct Gpu {
  Gpu() : queue(ShaderLibrary::shared().context(), std::make_shared<tasks::SerialQueue>()) {}
  const ShaderLibrary& library = ShaderLibrary::shared();
  GpuQueue queue;
};

// Built on the first call and kept until the process ends. The std::sort and packSplat benchmarks
// never call it, so running them alone creates no queue.
Gpu& gpu() {
  static Gpu instance;
  return instance;
}

// The fixed seed gives the radix sort and std::sort the same records for the same n. Depths are
// random 32-bit values and index is the record's starting place. The device buffers below take 8
// bytes per record, so DepthIndex has to stay two 32-bit fields.
std::vector<DepthIndex> depthRecords(std::size_t n) {
  std::mt19937 random(3);
  std::vector<DepthIndex> records(n);
  for (std::size_t i = 0; i < n; ++i) records[i] = {static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(i)};
  return records;
}

void BM_RadixDepthSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Gpu& g = gpu();
  // Without a loaded library there are no pipelines to make, so the benchmark reports the load
  // error and leaves before it allocates a buffer.
  if (!g.library.isLoaded()) {
    state.SkipWithError(g.library.loadError().c_str());
    return;
  }
  const auto records = depthRecords(n);
  RadixPipelines pipelines = makeRadixPipelines(g.library);
  const compute::Context& context = g.library.context();
  // Keeps the unsorted records on the device. The passes work on keys and scratch, so this buffer
  // can refill keys for each iteration.
  compute::Buffer original = makeReadyBuffer(context, n * 8);
  g.queue.write(original, records.data(), n * 8);
  compute::Buffer keys = makeReadyBuffer(context, n * 8);
  compute::Buffer scratch = makeReadyBuffer(context, n * 8);
  compute::Buffer histogram = makeReadyBuffer(context, radixScratchBytes(n));
  compute::Buffer offsets = makeReadyBuffer(context, radixScratchBytes(n));
  // Restarting the peak after the set-up keeps passing set-up memory out of peak_MiB. What is
  // still resident at this point, the input records among it, does count.
  resetPeakResident();
  for (auto _ : state) {
    // Restores the random order; without it, each iteration after the first would be given keys
    // that are already sorted. The copy is part of the measured time, as the vector copy is in
    // BM_StdSortDepth.
    g.queue.copy(original, keys, n * 8);
    encodeRadixPasses(g.queue, pipelines, {&keys, &scratch, &histogram, &offsets},
                      static_cast<std::uint32_t>(n), nullptr);
    // Waits until the device has done the work. Without it the loop would time little more than
    // the encoding, and iterations would pile up in the queue.
    g.queue.finish();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_RadixDepthSort)->Arg(850'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdSortDepth(benchmark::State& state) {
  const auto records = depthRecords(static_cast<std::size_t>(state.range(0)));
  resetPeakResident();
  for (auto _ : state) {
    auto copy = records;
    // Compares depth alone, so records of equal depth may come out in either order.
    std::sort(copy.begin(), copy.end(), [](const DepthIndex& a, const DepthIndex& b) { return a.depth < b.depth; });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_StdSortDepth)->Arg(850'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Full-range 64-bit keys with no index attached. The seed is fixed, so BM_GpuKeySort64 and
// BM_StdSort64 sort equal data for equal n.
std::vector<std::uint64_t> wideKeys(std::size_t n) {
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> keys(n);
  for (auto& k : keys) k = random();
  return keys;
}

void BM_GpuKeySort64(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Gpu& g = gpu();
  const auto keys = wideKeys(n);
  // The sorter is made once, outside the timed loop, so its construction is not in the figure.
  GpuKeySort sorter(g.library, false);
  compute::Buffer input = makeReadyBuffer(g.library.context(), n * 8);
  g.queue.write(input, keys.data(), n * 8);
  compute::Buffer output = makeReadyBuffer(g.library.context(), n * 8);
  resetPeakResident();
  for (auto _ : state) {
    // Sorts from input into a separate output, so no restoring copy is timed here, unlike in
    // BM_RadixDepthSort.
    sorter.sort(g.queue, input, output, static_cast<std::int64_t>(n));
    g.queue.finish();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_GpuKeySort64)->Arg(850'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdSort64(benchmark::State& state) {
  const auto keys = wideKeys(static_cast<std::size_t>(state.range(0)));
  resetPeakResident();
  for (auto _ : state) {
    // A fresh unsorted copy for each iteration; its allocation and copying are part of the time.
    auto copy = keys;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_StdSort64)->Arg(850'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Makes n records of 32 bytes: three position floats within 50 of the origin, three scale floats,
// then eight random bytes, which the CPU loop below reads as colour, opacity and rotation. The
// fixed seed gives the GPU and CPU decodes the same file.
std::vector<std::byte> dotSplatFile(std::size_t n) {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::byte> bytes(n * 32);
  for (std::size_t i = 0; i < n; ++i) {
    // Only the first scale varies: a draw of -1 gives 0.01 and a draw near 1 gives about 0.11.
    const float f[6] = {unit(random) * 50, unit(random) * 50, unit(random) * 50,
                        0.01f + 0.05f * (unit(random) + 1), 0.01f, 0.02f};
    std::memcpy(bytes.data() + 32 * i, f, sizeof f);
    for (int b = 24; b < 32; ++b) bytes[32 * i + b] = static_cast<std::byte>(random());
  }
  return bytes;
}

// A .splat file of n records in one device buffer, its decode pipeline and an output buffer.
struct WholeFileDecode {
  explicit WholeFileDecode(Gpu& g, std::size_t n)
      : n(n),
        whole(makeReadyBuffer(g.library.context(), n * 32)),
        output(makeReadyBuffer(g.library.context(), n * 32)),
        decode(makeDecodeSplatsPipeline(g.library)) {
    const auto file = dotSplatFile(n);
    g.queue.write(whole, file.data(), file.size());
    // Points at this object's own buffer, so an instance has to stay where it was built for as
    // long as run is called. Moving output out afterwards does not disturb it.
    sources.input = &whole;
  }
  // Decodes the first count records; count must not exceed the n the buffers were sized for.
  void run(Gpu& g, std::size_t count) {
    decodeSplatRecords(decode, g.queue, static_cast<std::int64_t>(count), output, sources);
  }
  std::size_t n;
  compute::Buffer whole, output;
  compute::Kernel decode;
  DecodeSources sources;
};

void BM_DecodeSplatGpu(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Gpu& g = gpu();
  WholeFileDecode d(g, n);
  d.run(g, 1);  // the driver's first-launch compile
  resetPeakResident();
  for (auto _ : state) d.run(g, n);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_DecodeSplatGpu)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeSplatCpuPackSplat(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto file = dotSplatFile(n);
  std::vector<Splat> output(n);
  resetPeakResident();
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      // Record i starts at byte 32 * i; record 2, for example, covers bytes 64 to 95. The floats
      // go through memcpy because the file is a plain byte array.
      const std::byte* r = file.data() + 32 * i;
      float f[6];
      std::memcpy(f, r, sizeof f);
      auto byte = [&](int k) { return static_cast<float>(std::to_integer<std::uint8_t>(r[k])); };
      // The file stores the rotation's w first, in byte 28, while packSplat takes it last. (b -
      // 128) / 128 maps 0 to -1, 128 to 0 and 255 to about 0.992; colours and opacity map 0 to 255
      // onto 0 to 1.
      output[i] = packSplat({f[0], f[1], f[2]}, {f[3], f[4], f[5]},
                            {(byte(29) - 128) / 128, (byte(30) - 128) / 128, (byte(31) - 128) / 128,
                             (byte(28) - 128) / 128},
                            {byte(24) / 255, byte(25) / 255, byte(26) / 255}, byte(27) / 255);
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_DecodeSplatCpuPackSplat)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The build as a load runs it after decoding: a fresh scene over the same decoded splats each time
// (the build leaves its input alone), pipelines kept between builds as the load services keep them.
void BM_GpuLodTreeBuild(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int shDegree = static_cast<int>(state.range(1));
  Gpu& g = gpu();
  std::shared_ptr<DeviceBuffer> splats;
  {
    // The block releases the file's buffer and the decode kernel before the build. Only the
    // decoded output, moved into splats, lives on.
    WholeFileDecode d(g, n);
    d.run(g, n);
    splats = std::make_shared<DeviceBuffer>(std::move(d.output), std::nullopt);
  }
  std::shared_ptr<GpuBuffer> sh;
  if (shDegree > 0) {
    // Coefficients per splat without the constant term, times three channels: degree 3 gives (16 -
    // 1) * 3 = 45 halves, or 90 bytes, so 1M splats need 90 MB.
    const std::size_t halves = n * static_cast<std::size_t>(((shDegree + 1) * (shDegree + 1) - 1) * 3);
    std::vector<std::byte> bytes(halves * 2, std::byte{0x2e});
    compute::Buffer device = makeReadyBuffer(g.library.context(), bytes.size());
    g.queue.write(device, bytes.data(), bytes.size());
    sh = std::make_shared<DeviceBuffer>(std::move(device), std::move(bytes));
  }
  // Scenes share the splat and SH buffers through their pointers, so making one copies no splat
  // data. Each build needs its own scene because the build changes it: splatCount holds the node
  // count afterwards.
  const auto sceneToBuild = [&] {
    LoadedScene scene;
    scene.splatCount = static_cast<std::int64_t>(n);
    scene.splatBuf = splats;
    scene.shDegree = shDegree;
    scene.shCoefBuf = sh;
    return scene;
  };
  LodPipelines pipelines;
  const GpuLodBuild build{g.queue, g.library, pipelines, nullptr, {}};
  LoadedScene warm = sceneToBuild();  // the driver's first-launch compile
  // This untimed build also fills pipelines, which the timed builds then reuse. If it fails, the
  // benchmark ends before the loop.
  if (!buildLodTreeGpu(build, warm, true)) {
    state.SkipWithError("GPU LOD build failed");
    return;
  }
  resetPeakResident();
  std::int64_t nodes = 0;
  for (auto _ : state) {
    LoadedScene scene = sceneToBuild();
    if (!buildLodTreeGpu(build, scene, true)) state.SkipWithError("GPU LOD build failed");
    // Read after the build, when splatCount counts the tree's nodes and no longer the n input
    // splats.
    nodes = scene.splatCount;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MiB"] = peakResidentMiB();
}
// Each pair is the splat count and the SH degree.
BENCHMARK(BM_GpuLodTreeBuild)
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Runs whatever benchmarks are registered in the program, including those of other source files
// linked into it.
BENCHMARK_MAIN();
