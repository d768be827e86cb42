// The nearest-splat selection of a capped .splat load: the `keep` records nearest to a centre,
// nearest first, equal distances by ascending index. Both forms order the records by one 64-bit
// key, the squared distance's bits above the record index, and treat a NaN distance as +infinity,
// so a record with a NaN position sorts last instead of breaking the order. The CPU form reads
// the records in batches; the GPU form sorts the keys chunk by chunk with GpuKeySort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/render_math.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

inline constexpr std::int64_t kSelectionCpuBatch = 131'072;
inline constexpr std::int64_t kSelectionGpuChunk = 22'369'621;
inline constexpr int kSelectionPassAttempts = 3;

struct NearestSplat {
  float distanceSquared = 0;
  std::uint32_t index = 0;
  bool operator==(const NearestSplat&) const = default;
};

// CPU form: records of `stride` bytes from `records`, positions the three little-endian floats at
// bytes 0, 4, 8. Empty for a null pointer or count < 1. Its work grows with the record count, not
// with the count times `keep`: a record is set aside at once when `keep` nearer ones are already
// known, and the candidates are cut back to `keep` only after as many again have gathered. Holds
// at most max(keep, batchSize) candidates beyond `keep`. `beforeBatch` runs before each batch
// with its first record; the load looks at its cancel there, and what it throws ends the
// selection.
std::vector<NearestSplat> selectNearestSplats(const std::byte* records, std::int64_t count,
                                              std::int64_t batchSize, std::int64_t stride,
                                              std::int64_t keep, Vec3 centre,
                                              const std::function<void(std::int64_t first)>& beforeBatch = {});

// GPU form: keep indices (u32) in a new buffer, nearest first. Errors (PlatformError
// "SplatRenderer"): 1 "Missing psoDistances" (no distance pipeline), 2 "Failed to allocate sort
// buffers", 3 "Failed to create final index buffer", and 5 "Failed to encode nearest-splat
// selection pass" once a pass has failed kSelectionPassAttempts times.
struct GpuSelection {
  compute::Kernel* psoDistances = nullptr;
  GpuQueue* queue = nullptr;
  const ShaderLibrary* library = nullptr;  // for the sorter
  CommandRecorder* recorder = nullptr;
  std::int64_t chunk = kSelectionGpuChunk;
  std::int64_t sortChunkLimit = kGpuKeySortChunkLimit;
  // Called before each attempt at a pass with its first record: a load looks at its cancel here
  // (its CancellationError ends the selection); tests throw a ComputeError to stand for a pass
  // that cannot be encoded.
  std::function<void(std::int64_t first)> beforePass;
};
compute::Buffer selectNearestSplats(GpuSelection& gpu, const compute::Buffer& file,
                                    std::int64_t count, std::int64_t keep, Vec3 centre);

}  // namespace nimbrel
