// Little-endian reads at a byte offset. They check nothing: every caller first makes sure the
// bytes lie inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbrel {

inline std::uint32_t readUInt32LE(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const std::uint8_t* p = bytes.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The same read under the name the SPZ header reader uses.
inline std::uint32_t readUInt32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return readUInt32LE(bytes, at);
}

inline std::uint16_t readUInt16LE(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const std::uint8_t* p = bytes.data() + offset;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace nimbrel
