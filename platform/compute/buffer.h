// Device memory. A new buffer never holds stale bytes: it starts zero-filled, or, when a test
// program asks for it, filled with a NaN pattern so a kernel that reads memory it never wrote (and
// silently relies on the zeros) fails its tests instead of passing by luck.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compute/context.h"
#include "platform/compute/handle.h"

namespace compute {

enum class BufferFill {
  zero,        // every byte 0: what programs get
  nanPattern,  // every whole 32-bit word nanPatternWord, trailing bytes 0xFF: for test programs
};

inline constexpr std::uint32_t nanPatternWord = 0x7FC00000u;  // a quiet NaN as a float

// A process-wide setting, read when a buffer is made. A runtime switch rather than a build option,
// so one build of the library serves the programs (zero) and the test programs (NaN pattern):
// a test executable links the object library platform_compute_nan_fill, or calls this itself.
void setNewBufferFill(BufferFill fill);
BufferFill newBufferFill();

class Buffer {
 public:
  Buffer() = default;  // no memory; size() is 0
  // Enqueues the initial fill on the context's queue, so every later command sees it.
  // Throws ComputeError, also for 0 bytes (CL_INVALID_BUFFER_SIZE).
  Buffer(Context const& context, std::size_t bytes);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  std::size_t size() const { return size_; }
  cl_mem clMem() const { return mem_.get(); }

 private:
  Handle<cl_mem, clReleaseMemObject> mem_;
  std::size_t size_ = 0;
};

}  // namespace compute
