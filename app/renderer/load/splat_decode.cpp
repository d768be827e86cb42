/*
 * Runs the kernels that turn file records into Splat records on the GPU. A decode is first planned
 * as consecutive ranges, then each range becomes one pass over either a buffer already on the
 * device or a fresh copy of a slice of host bytes. Both decode functions wait for the queue before
 * returning, so the output can be read at once. Buffers and bytes are borrowed and have to stay
 * alive during the call.
 */
#include "app/renderer/load/splat_decode.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <optional>
#include <string>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/buffer_copies.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/error.h"

namespace nimbrel {

std::vector<DecodePass> planDecodePasses(std::int64_t count, bool gpuSource,
                                         DecodePassLimits limits) {
  // At least 1, or a limit of zero would keep the loop below from advancing. With limit 4, 10
  // records become {0, 4}, {4, 4} and {8, 2}.
  const std::int64_t limit = std::max<std::int64_t>(1, gpuSource ? limits.gpuSource : limits.staged);
  std::vector<DecodePass> passes;
  for (std::int64_t first = 0; first < count; first += limit) {
    passes.push_back({first, std::min(count - first, limit)});
  }
  return passes;
}

compute::Kernel makeDecodeSplatsPipeline(const ShaderLibrary& library) {
  std::optional<compute::Kernel> kernel = library.makeKernel("decode_splats");
  if (!kernel) throw PlatformError("SplatRenderer", 7, "Failed to find decode_splats function");
  return std::move(*kernel);
}

void decodeSplatRecords(compute::Kernel& decodeSplats, GpuQueue& queue, std::int64_t count,
                        compute::Buffer& output, const DecodeSources& sources, std::int64_t stride,
                        CommandRecorder* recorder, DecodePassLimits limits) {
  if (count <= 0) return;
  // The kernel takes the count and the first record as 32-bit values, so a larger count would be
  // cut silently by the casts below.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("decodeSplatRecords: more records than 32-bit counts address");
  }
  compute::Kernel* kernel = &decodeSplats;
  const compute::Buffer* gpuSource = sources.encoded ? sources.encoded : sources.input;
  const auto recordBytes = static_cast<std::size_t>(stride);

  for (const auto [first, n] : planDecodePasses(count, gpuSource != nullptr, limits)) {
    const std::string label = "Decode Linear Chunk " + std::to_string(first);
    std::optional<compute::Buffer> staged;
    if (!gpuSource) {
      const std::size_t offset = static_cast<std::size_t>(first) * recordBytes;
      const std::size_t length = static_cast<std::size_t>(n) * recordBytes;
      staged = makeBufferCopying(queue, sources.data, offset, length);
      if (!staged) throw PlatformError("SplatRenderer", 4, "Failed to create staged input buffer");
    }
    try {
      PassEncoder pass(queue, *kernel, label, recorder);
      if (gpuSource) {
        // A device buffer is bound whole in each pass: the pass gets the total count, and its
        // first record as the base to count from.
        pass.buffer(0, *gpuSource)
            .buffer(1, output)
            .value(2, static_cast<std::uint32_t>(count))
            .value(3, kMaxScaleValue)
            .value(4, kMaxPositionValue)
            .value(5, static_cast<std::uint32_t>(first));
      } else {
        // A staged slice starts at its own record 0, so the base is 0, the count is the slice's,
        // and the output binding is moved instead: first = 131,072 binds it 4,194,304 bytes in.
        // The 32 is the size of an output record; stride measures the source.
        pass.buffer(0, *staged)
            .buffer(1, output, static_cast<std::size_t>(first) * 32)
            .value(2, static_cast<std::uint32_t>(n))
            .value(3, kMaxScaleValue)
            .value(4, kMaxPositionValue)
            .value(5, std::uint32_t{0});
      }
      pass.dispatch(static_cast<std::size_t>(n), cappedGroup(*kernel, static_cast<std::size_t>(n)));
    } catch (const compute::ComputeError&) {
      // Callers see PlatformError only for a failed pass; the compute library's own error stops
      // here.
      throw PlatformError("OpenCL", 8, "Failed to create linear decode encoder");
    }
    // A staged slice may go now: the queue holds it until its pass has run.
  }
  queue.finish();
}

void decodeSelectedSplats(compute::Kernel& psoDecodeSelected, GpuQueue& queue,
                          const compute::Buffer& file, compute::Buffer& output,
                          const compute::Buffer& indices, std::uint32_t allowed,
                          CommandRecorder* recorder) {
  PassEncoder(queue, psoDecodeSelected, "Decode Selected Splats", recorder)
      .buffer(0, file)
      .buffer(1, output)
      .buffer(2, indices)
      .value(3, allowed)
      .value(4, kMaxScaleValue)
      .value(5, kMaxPositionValue)
      .dispatch(allowed, cappedGroup(psoDecodeSelected, allowed));
  // Blocks until the pass has run, so the caller may release the file and index buffers
  // afterwards.
  queue.finish();
}

}  // namespace nimbrel
