// A bounded cursor over the bytes of a binary file: every read checks the bytes left first, and
// every count taken from a file is checked (its product included) before anything is sliced or
// allocated. A read that does not fit throws CursorError; each reader maps that to its own text.
//
// Hot loops do not read through the cursor byte by byte: they take a whole section or row block
// once (readRows), which proves every row lies inside the data, and then read the fields of a row
// with the load* functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace nimbrel::splat {

class CursorError : public std::runtime_error {
 public:
  enum class Kind {
    truncated,      // fewer bytes left than the read needs
    countTooLarge,  // count x size does not fit 64 bits
  };
  CursorError(Kind c, std::uint64_t offset, std::uint64_t wanted)
      : std::runtime_error(c == Kind::truncated ? "read past the end of the data"
                                                : "byte count does not fit 64 bits"),
        kind_(c),
        offset_(offset),
        wanted_(wanted) {}
  Kind kind() const { return kind_; }
  std::uint64_t offset() const { return offset_; }  // where the read started
  std::uint64_t wanted() const { return wanted_; }  // bytes it needed (0 for countTooLarge)

 private:
  Kind kind_;
  std::uint64_t offset_;
  std::uint64_t wanted_;
};

struct ByteCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;  // never past bytes.size()
};

inline std::size_t remaining(const ByteCursor& c) { return c.bytes.size() - c.offset; }

inline bool hasBytes(const ByteCursor& c, std::uint64_t count) { return remaining(c) >= count; }

// Throws CursorError::truncated unless `count` bytes are left.
inline void requireBytes(const ByteCursor& c, std::uint64_t count) {
  if (!hasBytes(c, count)) throw CursorError(CursorError::Kind::truncated, c.offset, count);
}

// count x size, or CursorError::countTooLarge.
inline std::uint64_t checkedByteCount(std::uint64_t count, std::uint64_t size, std::uint64_t at = 0) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    throw CursorError(CursorError::Kind::countTooLarge, at, 0);
  }
  return bytes;
}

// Little-endian loads from a place already known to hold the bytes (a row taken by readRows).
inline std::uint16_t loadU16LE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadU24LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t loadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t loadU64LE(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(loadU32LE(p)) | (static_cast<std::uint64_t>(loadU32LE(p + 4)) << 32);
}
inline float loadF32LE(const std::uint8_t* p) {
  const std::uint32_t bits = loadU32LE(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The next `count` bytes; the cursor moves past them.
inline std::span<const std::uint8_t> readBytes(ByteCursor& c, std::uint64_t count) {
  requireBytes(c, count);
  const auto taken = c.bytes.subspan(c.offset, static_cast<std::size_t>(count));
  c.offset += static_cast<std::size_t>(count);
  return taken;
}

// `count` rows of `rowBytes` each, checked as one block.
inline std::span<const std::uint8_t> readRows(ByteCursor& c, std::uint64_t count,
                                              std::uint64_t rowBytes) {
  return readBytes(c, checkedByteCount(count, rowBytes, c.offset));
}

inline void skipBytes(ByteCursor& c, std::uint64_t count) { readBytes(c, count); }

// Moves to an absolute offset within the data.
inline void seekTo(ByteCursor& c, std::uint64_t offset) {
  if (offset > c.bytes.size()) {
    throw CursorError(CursorError::Kind::truncated, c.offset, offset - c.offset);
  }
  c.offset = static_cast<std::size_t>(offset);
}

inline std::uint8_t readU8(ByteCursor& c) { return readBytes(c, 1)[0]; }
inline std::uint16_t readU16LE(ByteCursor& c) { return loadU16LE(readBytes(c, 2).data()); }
inline std::uint32_t readU32LE(ByteCursor& c) { return loadU32LE(readBytes(c, 4).data()); }
inline std::uint64_t readU64LE(ByteCursor& c) { return loadU64LE(readBytes(c, 8).data()); }
inline float readF32LE(ByteCursor& c) { return loadF32LE(readBytes(c, 4).data()); }

// A read at an absolute offset that leaves no cursor behind, for fixed-layout headers.
inline std::uint32_t u32LEAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  ByteCursor c{bytes};
  seekTo(c, offset);
  return readU32LE(c);
}
inline std::uint16_t u16LEAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  ByteCursor c{bytes};
  seekTo(c, offset);
  return readU16LE(c);
}

}  // namespace nimbrel::splat
