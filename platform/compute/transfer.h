// Moving bytes between the host and buffers, and within buffers. All offsets and sizes are in
// bytes. Reads and writes block until done (a read therefore also waits for every launch enqueued
// before it); fills and copies are enqueued in order and complete before any later command.
// A transfer of 0 bytes does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ranges>
#include <type_traits>

#include "platform/compute/buffer.h"
#include "platform/compute/context.h"

namespace compute {

// As a size: from the offset to the end of the buffer.
inline constexpr std::size_t toEnd = std::numeric_limits<std::size_t>::max();

void writeBytes(Context const& context, Buffer& buffer, void const* data, std::size_t bytes,
                std::size_t offset = 0);
void readBytes(Context const& context, Buffer const& buffer, void* data, std::size_t bytes,
               std::size_t offset = 0);

// Whole contiguous ranges of plain values (a vector, an array, a span): writeBuffer(c, b, values).
template <std::ranges::contiguous_range R>
  requires(std::ranges::sized_range<R> &&
           std::is_trivially_copyable_v<std::ranges::range_value_t<R>>)
void writeBuffer(Context const& context, Buffer& buffer, R const& values, std::size_t offset = 0) {
  writeBytes(context, buffer, std::ranges::data(values),
             std::ranges::size(values) * sizeof(std::ranges::range_value_t<R>), offset);
}

template <std::ranges::contiguous_range R>
  requires(std::ranges::sized_range<R> &&
           std::is_trivially_copyable_v<std::ranges::range_value_t<R>> &&
           !std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>)
void readBuffer(Context const& context, Buffer const& buffer, R&& values, std::size_t offset = 0) {
  readBytes(context, buffer, std::ranges::data(values),
            std::ranges::size(values) * sizeof(std::ranges::range_value_t<R>), offset);
}

// Fills [offset, offset + bytes); for the word fills both must be multiples of 4.
void fillBytes(Context const& context, Buffer& buffer, std::uint8_t value, std::size_t offset = 0,
               std::size_t bytes = toEnd);
void fillU32(Context const& context, Buffer& buffer, std::uint32_t value, std::size_t offset = 0,
             std::size_t bytes = toEnd);
void fillFloat(Context const& context, Buffer& buffer, float value, std::size_t offset = 0,
               std::size_t bytes = toEnd);

void copyBytes(Context const& context, Buffer const& source, Buffer& destination,
               std::size_t bytes, std::size_t sourceOffset = 0, std::size_t destinationOffset = 0);

}  // namespace compute
