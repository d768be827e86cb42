#include "platform/compute/buffer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/compute/error.h"

namespace compute {
namespace {

std::atomic<BufferFill> fillOfNewBuffers{BufferFill::zero};

void enqueueFill(Context const& context, cl_mem mem, void const* pattern, std::size_t patternSize,
                 std::size_t offset, std::size_t bytes) {
  if (bytes == 0) return;
  cl_int const err = clEnqueueFillBuffer(context.clQueue(), mem, pattern, patternSize, offset,
                                         bytes, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to fill a new buffer");
}

// Some drivers (PoCL's CPU device) copy a fill pattern by pattern, so a one-byte pattern over a
// scene's hundreds of megabytes takes seconds: the bulk is filled with the widest pattern OpenCL
// takes, the word repeated, and only what is left after it with the word itself.
constexpr std::size_t kWidePatternBytes = 128;

void enqueueWordFill(Context const& context, cl_mem mem, void const* word, std::size_t wordSize, std::size_t bytes) {
  std::uint8_t wide[kWidePatternBytes];
  for (std::size_t at = 0; at < kWidePatternBytes; at += wordSize) std::memcpy(wide + at, word, wordSize);
  std::size_t const wideBytes = bytes / kWidePatternBytes * kWidePatternBytes;
  enqueueFill(context, mem, wide, kWidePatternBytes, 0, wideBytes);
  enqueueFill(context, mem, word, wordSize, wideBytes, bytes - wideBytes);
}

}  // namespace

void setNewBufferFill(BufferFill fill) { fillOfNewBuffers.store(fill); }

BufferFill newBufferFill() { return fillOfNewBuffers.load(); }

Buffer::Buffer(Context const& context, std::size_t bytes) {
  cl_int err = CL_SUCCESS;
  mem_ = Handle<cl_mem, clReleaseMemObject>(
      clCreateBuffer(context.clContext(), CL_MEM_READ_WRITE, bytes, nullptr, &err));
  if (err != CL_SUCCESS) {
    throw ComputeError(err, "Failed to create a buffer of " + std::to_string(bytes) + " bytes");
  }
  size_ = bytes;
  if (newBufferFill() == BufferFill::zero) {
    std::uint8_t const zero = 0;
    enqueueWordFill(context, mem_.get(), &zero, 1, bytes);
  } else {
    // A 4-byte fill pattern needs a size that is a multiple of 4; the few bytes after the last
    // whole word get 0xFF, which is no valid small number either.
    std::size_t const wordBytes = bytes / 4 * 4;
    enqueueWordFill(context, mem_.get(), &nanPatternWord, 4, wordBytes);
    std::uint8_t const tail = 0xFF;
    enqueueFill(context, mem_.get(), &tail, 1, wordBytes, bytes - wordBytes);
  }
}

Buffer::Buffer(Buffer&& other) noexcept
    : mem_(std::move(other.mem_)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    mem_ = std::move(other.mem_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace compute
