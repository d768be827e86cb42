// Device buffers holding copies of host bytes, as the loads use them: a whole byte buffer, a
// byte range, or a slice given by start and end. None when there is nothing to copy or the
// device makes no buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "app/renderer/device/gpu_queue.h"
#include "app/tasks/cancel_token.h"
#include "platform/compute/buffer.h"

namespace nimbrel {

std::optional<compute::Buffer> makeBufferCopying(GpuQueue& queue, std::span<const std::byte> bytes);
// `length` bytes from `offset`; none too when the range does not lie inside `bytes`. With a
// `cancel`, the bytes go over in stretches of kCopyStretchBytes and a cancel seen between two
// ends the copy with tasks::CancellationError (a scene file is hundreds of megabytes, and a
// driver on the CPU copies them at the pace of a busy machine).
inline constexpr std::size_t kCopyStretchBytes = std::size_t{16} << 20;
std::optional<compute::Buffer> makeBufferCopying(GpuQueue& queue, std::span<const std::byte> bytes,
                                                 std::size_t offset, std::size_t length,
                                                 const tasks::CancelToken* cancel = nullptr);
// Bytes start .. end - 1, the end limited to the bytes present.
std::optional<compute::Buffer> makeBufferFrom(GpuQueue& queue, std::span<const std::byte> bytes,
                                              std::size_t start, std::size_t end);

}  // namespace nimbrel
