/*
 * Sorts unsigned 64-bit keys on the GPU by encoding copies and kernel dispatches into the caller's
 * queue. An input that fits the chunk limit is copied to the output and radix sorted there; a
 * longer one is sorted chunk by chunk into a work buffer, merged back and forth between two such
 * buffers, and copied out. Descending order comes from complementing the keys around each
 * ascending run. The radix scratch belongs to the sorter and is reused by later calls, while the
 * merge buffers are made anew for each long sort.
 */
#include "app/renderer/sort/gpu_key_sort.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/platform/errors/platform_error.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

constexpr std::size_t kKeyBytes = 8;

compute::Buffer allocate(const compute::Context& context, std::size_t bytes, const char* failure,
                         int code) {
  try {
    return makeReadyBuffer(context, bytes);
  } catch (const compute::ComputeError&) {
    throw PlatformError("GpuKeySort", code, failure);
  }
}

}  // namespace

// With a limit of 4, 10 keys give two full chunks, a remainder of 2 and merge widths 4 and 8; 8
// keys need only width 4. chunkLimit must be at least 1, as it is both a divisor and the width
// that gets doubled.
GpuKeySortPlan planGpuKeySort(std::int64_t count, std::int64_t chunkLimit) {
  GpuKeySortPlan plan;
  if (count < 1) return plan;
  if (count <= chunkLimit) {
    plan.sortsInOneRun = true;
    return plan;
  }
  plan.fullChunks = count / chunkLimit;
  plan.remainder = count % chunkLimit;
  for (std::int64_t width = chunkLimit; width < count; width *= 2) {
    plan.mergeWidths.push_back(static_cast<std::uint32_t>(width));
  }
  return plan;
}

GpuKeySort::GpuKeySort(const ShaderLibrary& library, bool descending, CommandRecorder* recorder,
                       std::int64_t chunkLimit)
    : library_(library),
      descending_(descending),
      recorder_(recorder),
      chunkLimit_(chunkLimit),
      radix_(makeRadixPipelines(library)) {
  complement_ = library.makeKernel("uint64_complement");
  if (!complement_) throw PlatformError("OpenCL", 2, "Missing uint64_complement in the OpenCL library");
}

// The merge kernel is made on first use, so a library without it still serves inputs that fit in
// one run.
compute::Kernel& GpuKeySort::mergePipeline() {
  if (!merge_) {
    merge_ = library_.makeKernel("merge_uint64_pass");
    if (!merge_) throw PlatformError("GpuKeySort", 1, "Missing merge_uint64_pass in the OpenCL library");
  }
  return *merge_;
}

// The scratch only grows. scratchKeys_ is raised last, so an allocation that throws midway leaves
// a size that all three buffers still hold.
void GpuKeySort::ensureScratch(const compute::Context& context, std::int64_t keys) {
  if (keys <= scratchKeys_) return;
  const auto n = static_cast<std::size_t>(keys);
  runScratch_ = allocate(context, n * kKeyBytes, "GpuKeySort: failed to allocate temporary chunk buffers", 3);
  histogram_ = allocate(context, radixScratchBytes(n), "GpuKeySort: failed to allocate temporary chunk buffers", 3);
  offsets_ = allocate(context, radixScratchBytes(n), "GpuKeySort: failed to allocate temporary chunk buffers", 3);
  scratchKeys_ = keys;
}

void GpuKeySort::complement(GpuQueue& queue, compute::Buffer& keys, std::uint32_t n) {
  PassEncoder(queue, *complement_, "GpuKeySort Complement", recorder_)
      .buffer(0, keys)
      .value(1, n)
      .dispatch(n, cappedGroup(*complement_, 256));
}

void GpuKeySort::sortRun(GpuQueue& queue, compute::Buffer& keys, compute::Buffer& scratch,
                      std::uint32_t n) {
  // Complementing reverses unsigned order, so an ascending sort of the complements is a descending
  // sort of the keys; the second complement restores their values.
  if (descending_) complement(queue, keys, n);
  // Eight passes of 8 bits cover the whole key, and the even count leaves the result in keys
  // rather than scratch.
  encodeRadixPasses(queue, radix_, {&keys, &scratch, &histogram_, &offsets_}, n, recorder_,
                    "GpuKeySort Radix shift=", 0, 8);
  if (descending_) complement(queue, keys, n);
}

void GpuKeySort::sort(GpuQueue& queue, const compute::Buffer& input, compute::Buffer& output,
                   std::int64_t count) {
  if (count < 1) return;
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("GpuKeySort: more keys than 32-bit counts address");
  }
  const compute::Context& context = queue.context();
  const auto n = static_cast<std::uint32_t>(count);
  const std::size_t bytes = std::size_t{n} * kKeyBytes;
  const GpuKeySortPlan plan = planGpuKeySort(count, chunkLimit_);

  if (plan.sortsInOneRun) {
    ensureScratch(context, count);
    queue.copy(input, output, bytes);
    sortRun(queue, output, runScratch_, n);
    return;
  }

  compute::Kernel& merge = mergePipeline();
  compute::Buffer a = allocate(context, bytes, "GpuKeySort: failed to allocate merge work buffers", 2);
  compute::Buffer b = allocate(context, bytes, "GpuKeySort: failed to allocate merge work buffers", 2);
  const auto chunkBytes = static_cast<std::size_t>(chunkLimit_) * kKeyBytes;
  compute::Buffer chunk = allocate(context, chunkBytes, "GpuKeySort: failed to allocate temporary chunk buffers", 3);
  ensureScratch(context, chunkLimit_);

  const std::int64_t chunks = plan.fullChunks + (plan.remainder != 0 ? 1 : 0);
  for (std::int64_t c = 0; c < chunks; ++c) {
    const std::int64_t keys = c < plan.fullChunks ? chunkLimit_ : plan.remainder;
    // With a limit of 4 and 10 keys, the last chunk copies 2 keys from byte offset 2 x 4 x 8 = 64.
    const std::size_t offset = static_cast<std::size_t>(c * chunkLimit_) * kKeyBytes;
    const std::size_t length = static_cast<std::size_t>(keys) * kKeyBytes;
    queue.copy(input, chunk, length, offset, 0);
    sortRun(queue, chunk, runScratch_, static_cast<std::uint32_t>(keys));
    queue.copy(chunk, a, length, 0, offset);
  }

  compute::Buffer* source = &a;
  compute::Buffer* destination = &b;
  const std::uint32_t isDescending = descending_ ? 1u : 0u;
  for (const std::uint32_t width : plan.mergeWidths) {
    PassEncoder(queue, merge, "GpuKeySort Merge width=" + std::to_string(width), recorder_)
        .buffer(0, *source)
        .buffer(1, *destination)
        .value(2, n)
        .value(3, width)
        .value(4, isDescending)
        .dispatch(n, cappedGroup(merge, 256));
    std::swap(source, destination);
  }
  // The swap after each pass leaves the newest merge in source: with two widths the data goes a to
  // b to a, so a is copied out.
  queue.copy(*source, output, bytes);
  // The temporaries may be released now: the queue keeps what its commands still use.
}

}  // namespace nimbrel
