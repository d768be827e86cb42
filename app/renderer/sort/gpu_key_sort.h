// GpuKeySort: the GPU sort of unsigned 64-bit keys. Up to chunkLimit keys are sorted in one run (a
// stable LSD radix sort, eight 8-bit passes); longer arrays are sorted chunk by chunk and then
// merged in passes that each double the width of the sorted runs. Everything is encoded into the
// caller's queue; nothing is waited for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/sort/radix_sort.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;

inline constexpr std::int64_t kGpuKeySortChunkLimit = 4'000'000;

// How a sort of `count` keys is cut: full chunks of the limit, a shorter last chunk, and the run
// width of each merge pass (the limit, doubled while it is below count).
struct GpuKeySortPlan {
  std::int64_t fullChunks = 0;
  std::int64_t remainder = 0;
  std::vector<std::uint32_t> mergeWidths;
  bool sortsInOneRun = false;  // count <= limit: one run, no chunks, no merge
};
GpuKeySortPlan planGpuKeySort(std::int64_t count, std::int64_t chunkLimit = kGpuKeySortChunkLimit);

class GpuKeySort {
 public:
  // Throws PlatformError "OpenCL" 2 without the radix functions (see makeRadixPipelines).
  GpuKeySort(const ShaderLibrary& library, bool descending, CommandRecorder* recorder = nullptr,
             std::int64_t chunkLimit = kGpuKeySortChunkLimit);

  bool descending() const { return descending_; }
  std::int64_t chunkLimit() const { return chunkLimit_; }

  // Encodes a sort of `count` keys from `input` into `output` (distinct buffers of at least count
  // keys); `input` is left as it was. count < 1 encodes nothing; a count beyond 32 bits throws
  // std::invalid_argument. Above the limit: "GpuKeySort" 1 "Missing merge_uint64_pass in the
  // OpenCL library" without the merge function, and the allocation failures "GpuKeySort: failed to
  // allocate merge work buffers" / "...temporary chunk buffers" (codes 2 and 3).
  void sort(GpuQueue& queue, const compute::Buffer& input, compute::Buffer& output,
            std::int64_t count);

 private:
  // Sorts keys [0, n) of `keys` in place, `scratch` its ping-pong partner.
  void sortRun(GpuQueue& queue, compute::Buffer& keys, compute::Buffer& scratch, std::uint32_t n);
  void complement(GpuQueue& queue, compute::Buffer& keys, std::uint32_t n);
  compute::Kernel& mergePipeline();
  void ensureScratch(const compute::Context& context, std::int64_t keys);

  const ShaderLibrary& library_;
  bool descending_;
  CommandRecorder* recorder_;
  std::int64_t chunkLimit_;
  RadixPipelines radix_;
  std::optional<compute::Kernel> complement_;
  std::optional<compute::Kernel> merge_;
  std::int64_t scratchKeys_ = 0;
  compute::Buffer runScratch_;
  compute::Buffer histogram_;
  compute::Buffer offsets_;
};

}  // namespace nimbrel
