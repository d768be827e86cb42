/*
 * Turns each transfer into one command on the context's queue, and a driver error into a
 * ComputeError that names the operation and the byte range. The public fills share one helper and
 * differ only in the pattern they pass. No command takes a wait list or returns an event, so
 * ordering rests on the queue alone.
 */
#include "platform/compute/transfer.h"

#include <string>

#include "platform/compute/error.h"

namespace compute {
namespace {

std::string rangeText(std::size_t offset, std::size_t bytes) {
  return std::to_string(bytes) + " bytes at offset " + std::to_string(offset);
}

// Resolves toEnd; an offset past the end is the caller's mistake, not an empty range.
std::size_t resolveSize(Buffer const& buffer, std::size_t offset, std::size_t bytes,
                        char const* what) {
  // Must come before the subtraction below, which is unsigned: offset 20 in a 16-byte buffer would
  // wrap to a huge size. Offset 16 passes and leaves 0 bytes with toEnd; offset 12 leaves 4.
  if (offset > buffer.size()) {
    throw ComputeError(CL_INVALID_VALUE, std::string("Failed to ") + what + " at offset " +
                                             std::to_string(offset) + " of a buffer of " +
                                             std::to_string(buffer.size()) + " bytes");
  }
  // An explicit size is not compared with the buffer here; the driver rejects a range that runs
  // past the end, and the caller turns that into a ComputeError.
  return bytes == toEnd ? buffer.size() - offset : bytes;
}

void fill(Context const& context, Buffer& buffer, void const* pattern, std::size_t patternSize,
          std::size_t offset, std::size_t bytes) {
  bytes = resolveSize(buffer, offset, bytes, "fill");
  // Comes after the size is resolved, since toEnd at the very end of the buffer also yields 0.
  // Some OpenCL versions reject a command of zero size.
  if (bytes == 0) return;
  // OpenCL copies the pattern during this call, so it may point at a caller's local variable
  // although the fill itself can run later.
  cl_int const err = clEnqueueFillBuffer(context.clQueue(), buffer.clMem(), pattern, patternSize,
                                         offset, bytes, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to fill " + rangeText(offset, bytes));
}

}  // namespace

void writeBytes(Context const& context, Buffer& buffer, void const* data, std::size_t bytes,
                std::size_t offset) {
  if (bytes == 0) return;
  // CL_TRUE blocks until the data has been taken, so the caller may free or change it on return.
  cl_int const err = clEnqueueWriteBuffer(context.clQueue(), buffer.clMem(), CL_TRUE, offset,
                                          bytes, data, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to write " + rangeText(offset, bytes));
}

void readBytes(Context const& context, Buffer const& buffer, void* data, std::size_t bytes,
               std::size_t offset) {
  if (bytes == 0) return;
  cl_int const err = clEnqueueReadBuffer(context.clQueue(), buffer.clMem(), CL_TRUE, offset,
                                         bytes, data, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to read " + rangeText(offset, bytes));
}

void fillBytes(Context const& context, Buffer& buffer, std::uint8_t value, std::size_t offset,
               std::size_t bytes) {
  fill(context, buffer, &value, sizeof value, offset, bytes);
}

void fillU32(Context const& context, Buffer& buffer, std::uint32_t value, std::size_t offset,
             std::size_t bytes) {
  // The pattern is 4 bytes, and OpenCL requires offset and size to be multiples of the pattern
  // size; otherwise the enqueue fails and the helper throws.
  fill(context, buffer, &value, sizeof value, offset, bytes);
}

void fillFloat(Context const& context, Buffer& buffer, float value, std::size_t offset,
               std::size_t bytes) {
  fill(context, buffer, &value, sizeof value, offset, bytes);
}

void copyBytes(Context const& context, Buffer const& source, Buffer& destination,
               std::size_t bytes, std::size_t sourceOffset, std::size_t destinationOffset) {
  if (bytes == 0) return;
  // Not blocking, so success here means only that the copy was queued. Source and destination may
  // be the same buffer if the ranges do not overlap; OpenCL reports an overlap as an error.
  cl_int const err =
      clEnqueueCopyBuffer(context.clQueue(), source.clMem(), destination.clMem(), sourceOffset,
                          destinationOffset, bytes, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) {
    throw ComputeError(err, "Failed to copy " + rangeText(sourceOffset, bytes) + " to offset " +
                                std::to_string(destinationOffset));
  }
}

}  // namespace compute
