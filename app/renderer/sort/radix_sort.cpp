/*
 * Encodes a least-significant-digit radix sort of 8-byte records, 8 bits at a time. Each pass
 * counts digits per block, scans the counts into offsets and scatters the records into the other
 * buffer, which the next pass reads. The order of the three dispatches matters because each one
 * reads what the one before it wrote.
 */
#include "app/renderer/sort/radix_sort.h"

#include <utility>

#include "app/platform/errors/platform_error.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {

namespace {

compute::Kernel requiredKernel(const ShaderLibrary& library, const char* name) {
  auto kernel = library.makeKernel(name);
  if (!kernel) throw PlatformError("OpenCL", 2, std::string("Missing ") + name + " in the OpenCL library");
  return std::move(*kernel);
}

}  // namespace

RadixPipelines makeRadixPipelines(const ShaderLibrary& library) {
  return {requiredKernel(library, "radix_histogram_block"), requiredKernel(library, "radix_scan_bins"),
          requiredKernel(library, "radix_scatter_stable")};
}

// Rounds up to whole blocks: 257 keys take 2 blocks, so 2048 bytes.
std::size_t radixScratchBytes(std::uint64_t n) {
  return static_cast<std::size_t>((n + kRadixBlock - 1) / kRadixBlock) * kRadixLocalBytes;
}

void encodeRadixPasses(GpuQueue& queue, RadixPipelines& pipelines, const RadixBuffers& buffers,
                       std::uint32_t n, CommandRecorder* recorder, const std::string& labelPrefix,
                       std::uint32_t firstShift, std::uint32_t passes) {
  if (n == 0) return;
  // The sum is made in 64 bits because n near the 32-bit maximum would wrap when 255 is added.
  const std::uint32_t blocks = static_cast<std::uint32_t>((std::uint64_t{n} + kRadixBlock - 1) / kRadixBlock);
  compute::Buffer* source = buffers.keys;
  compute::Buffer* destination = buffers.scratch;
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    const std::uint32_t shift = firstShift + 8 * pass;
    const std::string label = labelPrefix + std::to_string(shift);
    PassEncoder(queue, pipelines.histogram, label, recorder)
        .buffer(0, *source)
        .buffer(1, *buffers.histogram)
        .value(2, shift)
        .value(3, n)
        .local(4, kRadixLocalBytes)
        .dispatchGroups(blocks, kRadixBlock);
    PassEncoder(queue, pipelines.scan, label, recorder)
        .buffer(0, *buffers.histogram)
        .buffer(1, *buffers.offsets)
        .value(2, blocks)
        .local(3, kRadixLocalBytes)
        .dispatchGroups(1, kRadixBlock);
    PassEncoder(queue, pipelines.scatter, label, recorder)
        .buffer(0, *source)
        .buffer(1, *destination)
        .buffer(2, *buffers.offsets)
        .value(3, shift)
        .value(4, n)
        .local(5, kRadixLocalBytes)
        .dispatchGroups(blocks, kRadixBlock);
    // The records just written become the next pass's input; an odd number of passes would leave
    // the result in scratch.
    std::swap(source, destination);
  }
}

}  // namespace nimbrel
