/*
 * Fills new device buffers from host bytes; the other two forms reduce their input to an offset
 * and a length for the ranged copy, which does the checks and the writes. A device error becomes
 * an empty result, while a cancel leaves as an exception.
 */
#include "app/renderer/device/buffer_copies.h"

#include <algorithm>

#include "platform/compute/error.h"

namespace nimbrel {

std::optional<compute::Buffer> makeBufferCopying(GpuQueue& queue, std::span<const std::byte> bytes) {
  return makeBufferCopying(queue, bytes, 0, bytes.size());
}

std::optional<compute::Buffer> makeBufferCopying(GpuQueue& queue, std::span<const std::byte> bytes,
                                                 std::size_t offset, std::size_t length,
                                                 const tasks::CancelToken* cancel) {
  // Comparing with size - offset, after offset is known to fit, avoids the sum offset + length,
  // which could wrap around.
  if (bytes.empty() || length == 0 || offset > bytes.size() || length > bytes.size() - offset) {
    return std::nullopt;
  }
  try {
    compute::Buffer buffer = makeReadyBuffer(queue.context(), length);
    // Without a token one write carries everything; with one, 40 MiB goes over as 16, 16 and 8
    // MiB.
    const std::size_t stretch = cancel ? kCopyStretchBytes : length;
    for (std::size_t at = 0; at < length; at += stretch) {
      if (cancel) cancel->throwIfCancelled();
      queue.write(buffer, bytes.data() + offset + at, std::min(stretch, length - at), at);
    }
    return buffer;
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
}

std::optional<compute::Buffer> makeBufferFrom(GpuQueue& queue, std::span<const std::byte> bytes,
                                              std::size_t start, std::size_t end) {
  end = std::min(end, bytes.size());
  if (start >= end) return std::nullopt;
  return makeBufferCopying(queue, bytes, start, end - start);
}

}  // namespace nimbrel
