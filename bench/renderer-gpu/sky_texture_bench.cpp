// The sky texture of a loaded scene: "generateSkyTexture" at 1024 x 512 on the OpenCL device,
// read back, and its mip chain, as a load finish runs it.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <vector>

#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/shaders/shader_library.h"
#include "app/splat/pack_splat.h"
#include "app/tasks/serial_queue.h"

namespace {

using namespace nimbrel;

// Only makeSkyTexture is timed. The splats, their upload and the kernel are made once beforehand,
// and a missing library, buffer or kernel skips the benchmark with a message.
void BM_SkyTextureGeneration(benchmark::State& state) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.isLoaded()) {
    state.SkipWithError(library.loadError().c_str());
    return;
  }
  GpuQueue queue(library.context(), std::make_shared<tasks::SerialQueue>());
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 random(5);
  std::uniform_real_distribution<float> position(-20.0f, 20.0f);
  std::vector<Splat> splats(n);
  for (Splat& s : splats) {
    // Position is the only thing that varies: each splat has the same size, colour and opacity and
    // no rotation. The fixed seed repeats the same cloud in each run.
    s = packSplat({position(random), position(random), position(random)}, {0.05f, 0.05f, 0.05f},
                  {0, 0, 0, 1}, {0.4f, 0.5f, 0.6f}, 0.8f);
  }
  // Uploads the packed records byte for byte, so the kernel reads them in the layout of Splat.
  auto buffer = makeBufferCopying(queue, std::as_bytes(std::span(splats)));
  std::optional<compute::Kernel> kernel = library.makeKernel("generateSkyTexture");
  if (!buffer || !kernel) {
    state.SkipWithError("no buffer or kernel");
    return;
  }
  // Takes the text makeSkyTexture writes, keeping it out of the benchmark's own output.
  std::ostringstream out;
  for (auto _ : state) {
    auto sky = makeSkyTexture(queue, &*kernel, &*buffer, static_cast<std::int64_t>(n), 1024, 512, out);
    benchmark::DoNotOptimize(sky);
  }
}
BENCHMARK(BM_SkyTextureGeneration)->Arg(850'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
