// The .splat GPU decode: 32-byte file records into the renderer's Splat records with
// "decode_splats", from one of three sources (a buffer of already selected records, one buffer
// over the whole file, or staged copies of slices of the file bytes), and the single "Decode
// Selected Splats" pass of a capped load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;

inline constexpr float kMaxScaleValue = 20.0f;
inline constexpr float kMaxPositionValue = 10000.0f;
inline constexpr std::int64_t kDecodeGpuPassRecords = 8'388'608;
inline constexpr std::int64_t kDecodeStagedPassRecords = 131'072;

// Records per pass: a GPU source (selected records or the whole file), or staged copies.
struct DecodePassLimits {
  std::int64_t gpuSource = kDecodeGpuPassRecords;
  std::int64_t staged = kDecodeStagedPassRecords;
};

// The passes of a decode of `count` records: (first record, records) each.
struct DecodePass {
  std::int64_t first = 0;
  std::int64_t count = 0;
  bool operator==(const DecodePass&) const = default;
};
std::vector<DecodePass> planDecodePasses(std::int64_t count, bool gpuSource,
                                         DecodePassLimits limits = {});

struct DecodeSources {
  const compute::Buffer* encoded = nullptr;  // exactly count selected records
  const compute::Buffer* input = nullptr;    // the whole file
  std::span<const std::byte> data;           // the file's bytes, for staged passes
};

// The "decode_splats" pipeline; PlatformError "SplatRenderer" 7 "Failed to find decode_splats
// function" when the library is not loaded or lacks it. The renderer builds it once and keeps
// it: a driver may compile a kernel object on its first launch (PoCL does, in about half a
// second), so a new one per load would cost that every time.
compute::Kernel makeDecodeSplatsPipeline(const ShaderLibrary& library);

// Decodes records 0 .. count - 1 of the first source given (encoded, else input, else staged
// copies of data) into `output` (at least count x 32 bytes) and waits for the last pass.
// Errors (PlatformError): "SplatRenderer" 4 "Failed to create staged input buffer", "OpenCL" 8
// "Failed to create linear decode encoder".
void decodeSplatRecords(compute::Kernel& decodeSplats, GpuQueue& queue, std::int64_t count,
                        compute::Buffer& output, const DecodeSources& sources,
                        std::int64_t stride = 32, CommandRecorder* recorder = nullptr,
                        DecodePassLimits limits = {});

// Output record j is the decode of file record indices[j], j < allowed; waits for it.
void decodeSelectedSplats(compute::Kernel& psoDecodeSelected, GpuQueue& queue,
                          const compute::Buffer& file, compute::Buffer& output,
                          const compute::Buffer& indices, std::uint32_t allowed,
                          CommandRecorder* recorder = nullptr);

}  // namespace nimbrel
