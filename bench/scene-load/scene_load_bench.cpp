// The renderer's scene loads on the device (loadPLY, loadSPZ; loadSOG packs on the CPU) against
// the CPU readers followed by a packSplat loop, on the same files: standard PLY, compressed PLY
// and SPZ of 1M and 5M random splats without SH, written once into the temporary folder. The
// device figures include the file read, the upload and waiting for the queue. Counters:
// peak_MiB is the process's peak resident memory during the benchmark.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/rad-export/rad_compressed_ply_decoder.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/load/ply_scene_load.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/load/sog_scene_load.h"
#include "app/renderer/load/spz_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/splat/pack_splat.h"
#include "app/tasks/serial_queue.h"
#include "bench/renderer-gpu/peak_memory.h"

namespace {

using namespace nimbrel;
using bench::peakResidentMiB;
using bench::resetPeakResident;

// The values serve as benchmark arguments and as indices into kNames and the path table, so they
// must stay 0 to 2 in this order.
enum Format { standardPly = 0, compressedPly = 1, spz = 2 };

// The name carries the count and the format, as in nimbrel-scene-load-1000000.compressed.ply, so
// each combination has its own file.
std::string benchFile(Format format, std::size_t n) {
  static const char* const kNames[] = {"ply", "compressed.ply", "spz"};
  return (std::filesystem::temp_directory_path() /
          ("nimbrel-scene-load-" + std::to_string(n) + "." + kNames[format]))
      .string();
}

// Appends the value's bytes as they lie in memory. The PLY headers declare little-endian data, so
// the generators count on a little-endian host.
void append(std::vector<std::uint8_t>& bytes, const void* value, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(value);
  bytes.insert(bytes.end(), p, p + size);
}

// Writes a standard PLY: a text header, then 14 floats, or 56 bytes, per vertex in the order of
// names. The value ranges below go by position in that list, so the two must change together.
std::vector<std::uint8_t> plyBytes(std::size_t n) {
  const char* const names[] = {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0",
                               "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) + "\n";
  for (const char* name : names) header += std::string("property float ") + name + "\n";
  header += "end_header\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(bytes.size() + n * 14 * 4);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 14; ++k) {
      float v = unit(random);
      // Entries 7 to 9 are the scales, which this layout stores as logarithms: -5 to -3 stands for
      // sizes of about 0.007 to 0.05. Entries 0 to 2 are the position, widened to within 10 of the
      // origin.
      if (k >= 7 && k < 10) v = v - 4.0f;
      if (k < 3) v *= 10.0f;
      append(bytes, &v, 4);
    }
  }
  return bytes;
}

std::vector<std::uint8_t> compressedPlyBytes(std::size_t n) {
  const char* const ranges[] = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x", "min_scale_y",
                                "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z", "min_r", "min_g",
                                "min_b", "max_r", "max_g", "max_b"};
  // One chunk covers up to 256 vertices, rounded up so that a partly filled last chunk counts too:
  // 1,000,000 vertices need 3,907 chunks.
  const std::size_t chunks = (n + 255) / 256;
  std::string header = "ply\nformat binary_little_endian 1.0\nelement chunk " + std::to_string(chunks) + "\n";
  for (const char* name : ranges) header += std::string("property float ") + name + "\n";
  header += "element vertex " + std::to_string(n) + "\n";
  for (const char* name : {"packed_position", "packed_rotation", "packed_scale", "packed_color"}) {
    header += std::string("property uint ") + name + "\n";
  }
  header += "end_header\n";
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  std::mt19937 random(2);
  for (std::size_t c = 0; c < chunks; ++c) {
    // The 18 bounds in the order of ranges: positions from -10 to 10, log scales from -6 to -3,
    // colours from 0 to 1. Each chunk gets the same ones.
    const float values[18] = {-10, -10, -10, 10, 10, 10, -6, -6, -6, -3, -3, -3, 0, 0, 0, 1, 1, 1};
    append(bytes, values, sizeof values);
  }
  // Four random words per vertex, one for each packed property. Each packed field is a fraction
  // between its chunk's bounds or a rotation, so random bits still make usable splats.
  for (std::size_t i = 0; i < 4 * n; ++i) {
    const auto word = static_cast<std::uint32_t>(random());
    append(bytes, &word, 4);
  }
  return bytes;
}

// Builds a 16-byte header and a body of random bytes, then compresses both together.
std::vector<std::uint8_t> spzBytes(std::size_t n) {
  std::vector<std::uint8_t> data = {'N', 'G', 'S', 'P', 3, 0, 0, 0};
  // The point count goes in low byte first: 1,000,000 is 0x000F4240 and becomes 40 42 0F 00.
  for (int b = 0; b < 4; ++b) data.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  data.insert(data.end(), {0, 12, 0, 0});
  std::mt19937 random(3);
  // 20 bytes per point: position, alpha, colour, scale and rotation, in that order.
  const std::size_t body = n * (9 + 1 + 3 + 3 + 4);
  for (std::size_t i = 0; i < body; ++i) data.push_back(static_cast<std::uint8_t>(random()));
  // compressBound gives the most room the output can need. compress2 then puts the actual length
  // into size, and the resize below cuts the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 1);
  out.resize(size);
  return out;
}

// Returns the path of the test file and writes the file only if it is not there yet. Files stay on
// disk between runs, so a change to a generator has no effect until the old file is deleted.
const std::string& ensureFile(Format format, std::size_t n) {
  static std::string paths[3][2];
  // There are two slots per format, one for counts up to 1M and one for larger ones. That fits the
  // two sizes used here; a third size would share a slot and get the path of another count.
  std::string& path = paths[format][n > 1'000'000 ? 1 : 0];
  if (path.empty()) {
    path = benchFile(format, n);
    if (!std::filesystem::exists(path)) {
      const std::vector<std::uint8_t> bytes =
          format == standardPly ? plyBytes(n) : format == compressedPly ? compressedPlyBytes(n) : spzBytes(n);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    }
  }
  return path;
}

// The queue behind every device load of this program, on the shared shader library's context.
struct Gpu {
  Gpu() : queue(ShaderLibrary::shared().context(), std::make_shared<tasks::SerialQueue>()) {}
  GpuQueue queue;
};

Gpu& gpu() {
  static Gpu instance;
  return instance;
}

// Load services that run posted work at once and keep no scene: the buffers go when the load
// ends. The decode kernels are kept across loads, as a renderer keeps them; the first load of a
// run pays their first launch.
std::shared_ptr<RendererLoadServices> services() {
  // Static because each services object gets a pointer to it, and the kernels have to outlast the
  // object made for a single load.
  static DecodeKernelCache kernels;
  auto made = std::make_shared<RendererLoadServices>(std::weak_ptr<SplatRenderer>{}, gpu().queue, ShaderLibrary::shared(),
                                                     [](std::function<void()> work) { work(); }, 250.0f, nullptr,
                                                     &kernels);
  made->enableLodRenderingPath = false;
  return made;
}

// The RAD reader's splats already hold the values packSplat takes, so no field is converted.
std::vector<Splat> packRead(const RADReadScene& read) {
  std::vector<Splat> out;
  out.reserve(read.splats.size());
  for (const RADSplat& s : read.splats) out.push_back(packSplat(s.center, s.scale, s.quat, s.rgb, s.opacity));
  return out;
}

// Converts the SPZ cloud's stored forms to what packSplat takes: exp of the log scales, and colour
// and alpha bytes divided by 255.
std::vector<Splat> packCloud(const GaussianCloud& cloud) {
  std::vector<Splat> out;
  out.reserve(static_cast<std::size_t>(cloud.numPoints));
  for (std::int64_t i = 0; i < cloud.numPoints; ++i) {
    const auto& r = cloud.rotationsXYZ[i];
    const auto& s = cloud.scalesExp[i];
    const auto& c = cloud.colorsU8[i];
    // Only x, y and z of the rotation are stored; w follows from unit length, taken as not
    // negative: (0.5, 0.5, 0.5) gives sqrt(1 - 0.75) = 0.5. The max keeps a sum slightly above 1
    // from turning w into NaN.
    out.push_back(packSplat(cloud.positions[i], {std::exp(s[0]), std::exp(s[1]), std::exp(s[2])},
                            {r[0], r[1], r[2], std::sqrt(std::max(0.0f, 1.0f - r[0] * r[0] - r[1] * r[1] - r[2] * r[2]))},
                            {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f}, cloud.alphasU8[i] / 255.0f));
  }
  return out;
}

// The decoder's arrays are flat, with three values per splat for centre, scale and colour and four
// for rotation: splat 2 has its centre at 6 to 8 and its rotation at 8 to 11.
std::vector<Splat> packSog(const SOGDecoded& d) {
  std::vector<Splat> out;
  out.reserve(static_cast<std::size_t>(d.count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(d.count); ++i) {
    out.push_back(packSplat({d.centers[3 * i], d.centers[3 * i + 1], d.centers[3 * i + 2]},
                            {d.scales[3 * i], d.scales[3 * i + 1], d.scales[3 * i + 2]},
                            {d.quats[4 * i], d.quats[4 * i + 1], d.quats[4 * i + 2], d.quats[4 * i + 3]},
                            {d.rgbs[3 * i], d.rgbs[3 * i + 1], d.rgbs[3 * i + 2]}, d.alphas[i]));
  }
  return out;
}

// On false the benchmark is already marked as skipped, and the caller has to return without
// entering its loop.
bool ready(benchmark::State& state) {
  if (ShaderLibrary::shared().isLoaded()) return true;
  state.SkipWithError(ShaderLibrary::shared().loadError().c_str());
  return false;
}

// Call it after the timing loop, when the iteration count is final and the peak covers all the
// loads.
void finish(benchmark::State& state, std::size_t n) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_MiB"] = peakResidentMiB();
}

void BM_DeviceLoad(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  if (!ready(state)) return;
  // Comes before the reset, so the memory spent on generating a missing file is not in peak_MiB.
  const std::string& path = ensureFile(format, n);
  resetPeakResident();
  for (auto _ : state) {
    // New services for each load; they are destroyed inside the loop, so releasing what they hold
    // is timed too.
    auto s = services();
    if (format == spz) {
      loadSPZ(*s, path);
    } else {
      loadPLY(*s, path);
    }
  }
  finish(state, n);
}

void BM_CpuReaderAndPack(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::string& path = ensureFile(format, n);
  resetPeakResident();
  for (auto _ : state) {
    // Each file read as its reader reads it: the PLY layouts through what their headers declare,
    // SPZ whole.
    std::vector<Splat> splats;
    if (format == standardPly) {
      // The temporary FileBytes lives until the whole statement ends, so its bytes stay valid
      // while they are decoded and packed.
      splats = packRead(RADPLYDecoder::decode(FileBytes(path, RADPLYDecoder::declaredBytes).bytes()));
    } else if (format == compressedPly) {
      // Named because its bytes are read twice: once for the header and once for the decode.
      const FileBytes file(path, plyDeclaredBytes);
      splats = packRead(decodeCompressedPLY(file.bytes(), parsePLYHeader(file.bytes())));
    } else {
      splats = packCloud(parseSPZ(gunzipData(FileBytes(path).bytes())));
    }
    benchmark::DoNotOptimize(splats.data());
  }
  finish(state, n);
}

// Gives both benchmarks the same six pairs of format and splat count, so their figures can be
// compared line by line.
void formats(benchmark::internal::Benchmark* b) {
  for (int format : {standardPly, compressedPly, spz}) {
    for (int n : {1'000'000, 5'000'000}) b->Args({format, n});
  }
}
BENCHMARK(BM_DeviceLoad)->Apply(formats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpuReaderAndPack)->Apply(formats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// SOG: the load against the decoder and a packSplat loop, on the file NIMBREL_BENCH_SOG names.
void BM_SogLoad(benchmark::State& state) {
  const char* path = std::getenv("NIMBREL_BENCH_SOG");
  if (!path) {
    state.SkipWithError("NIMBREL_BENCH_SOG names no SOG file");
    return;
  }
  if (!ready(state)) return;
  resetPeakResident();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto s = services();
    loadSOG(*s, path);
    const OpenedFile file(path);
    // The item count is what the services' memory limit allows for this file, worked out from its
    // metadata. Opening the file again for this is inside the timed loop.
    n = s->maxSplatsForAvailableMemory(loadSOGMeta(SimpleZipArchive(file)), 0);
  }
  finish(state, static_cast<std::size_t>(n));
}
BENCHMARK(BM_SogLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SogDecoderAndPack(benchmark::State& state) {
  const char* path = std::getenv("NIMBREL_BENCH_SOG");
  if (!path) {
    state.SkipWithError("NIMBREL_BENCH_SOG names no SOG file");
    return;
  }
  resetPeakResident();
  std::int64_t n = 0;
  for (auto _ : state) {
    const OpenedFile file(path);
    // Kept in a variable because both the metadata read and the decode use it.
    const SimpleZipArchive archive(file);
    const SOGDecoded decoded = decodeSOG(archive, loadSOGMeta(archive));
    // Packing is part of the measured time, since a device load also ends with packed splats.
    const std::vector<Splat> splats = packSog(decoded);
    benchmark::DoNotOptimize(splats.data());
    n = decoded.count;
  }
  finish(state, static_cast<std::size_t>(n));
}
BENCHMARK(BM_SogDecoderAndPack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
