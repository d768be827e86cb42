/*
 * Turns the first bytes of an SPZ buffer into a table of section offsets, then repacks that table
 * as 32-bit entries for the decode kernels. Parsing reads the header fields in order, derives the
 * coefficient count, lays the sections back to back with a running position and checks the
 * buffer's size last. No splat data is read. Parse failures throw SPZHeaderError, while offsets
 * too large for the entries give an empty optional.
 */
#include "app/renderer/spz_header_layout.h"

#include <cstdio>
#include <limits>
#include <string>

#include "app/formats/spz_sections.h"
#include "app/renderer/byte_reads.h"

namespace nimbrel {

namespace {

std::string headerErrorText(SPZHeaderError::Code code, std::uint32_t value) {
  switch (code) {
    case SPZHeaderError::unsupportedSHDegree: return "Unsupported SH degree: " + std::to_string(value);
    case SPZHeaderError::truncated: return "SPZ: truncated";
    case SPZHeaderError::badMagic: {
      // The text needs 26 bytes: 17 characters before the digits, 8 hex digits and the terminator.
      char text[40];
      std::snprintf(text, sizeof text, "SPZ: bad magic 0x%08x", value);
      return text;
    }
    case SPZHeaderError::unsupportedVersion: return "SPZ: unsupported version " + std::to_string(value);
    case SPZHeaderError::truncatedDataSections: return "SPZ: truncated data sections";
  }
  return "SPZ: truncated";
}

}  // namespace

SPZHeaderError::SPZHeaderError(Code code, std::uint32_t value)
    : PlatformError("SPZ", code, headerErrorText(code, value)), value_(value) {}

SPZHeaderLayout parseSPZHeader(std::span<const std::uint8_t> data) {
  std::size_t cursor = 0;
  auto need = [&](std::size_t bytes) {
    // The subtraction cannot wrap: the cursor moves only after this check has passed, so it stays
    // at or below data.size().
    if (data.size() - cursor < bytes) throw SPZHeaderError(SPZHeaderError::truncated, 0);
  };
  auto u32 = [&] {
    need(4);
    const std::uint32_t v = readUInt32(data, cursor);
    cursor += 4;
    return v;
  };
  auto byte = [&] {
    need(1);
    return static_cast<std::uint32_t>(data[cursor++]);
  };

  SPZHeaderLayout h;
  const std::uint32_t magic = u32();
  h.version = u32();
  // Tested after the version is read, so a 5-byte buffer with a wrong magic reports truncated, not
  // badMagic.
  if (magic != kSPZMagic) throw SPZHeaderError(SPZHeaderError::badMagic, magic);
  if (h.version == 1) {
    h.pointCount = u32();
  } else if (h.version == 2 || h.version == 3) {
    h.pointCount = u32();
    h.shDegree = byte();
    h.fractionalBits = byte();
    h.flags = byte();
    // Still checks that the byte exists: a 15-byte buffer fails here as truncated. The cursor is
    // not used afterwards, as the sections start at spzHeaderBytes().
    byte();  // reserved
  } else {
    throw SPZHeaderError(SPZHeaderError::unsupportedVersion, h.version);
  }
  const int k = spzCoefficientsForDegree(h.shDegree);
  // Must precede the cast below, which would turn -1 into 4294967295 coefficients.
  if (k < 0) throw SPZHeaderError(SPZHeaderError::unsupportedSHDegree, h.shDegree);
  h.coefficients = static_cast<std::uint32_t>(k);

  // n < 2^32 and at most 77 bytes a splat: no section end can wrap 64 bits.
  const std::uint64_t n = h.pointCount;
  const SPZSectionBytes per = spzSectionBytesPerSplat(h.version, k);
  std::uint64_t at = spzHeaderBytes(h.version);
  // Gives a section the current position and moves past it. With at = 16, n = 10 and 9 bytes a
  // splat, the offset is 16 and the next section starts at 106.
  auto place = [&](std::uint64_t& offset, std::uint64_t bytesPerSplat) {
    offset = at;
    at += n * bytesPerSplat;
  };
  // The order of these calls is the order of the sections in the buffer.
  place(h.positionsOffset, per.positions);
  place(h.alphasOffset, per.alphas);
  place(h.colorsOffset, per.colors);
  place(h.scalesOffset, per.scales);
  place(h.rotationsOffset, per.rotations);
  place(h.shOffset, per.sh);
  h.hasLodSections = h.flags >= kSPZLodFlagThreshold;
  if (h.hasLodSections) {
    place(h.childCountsOffset, 2);
    place(h.childStartsOffset, 4);
  }
  h.endOffset = at;
  // Only a short buffer is refused; extra bytes at the end pass. With no points, the header alone
  // is enough.
  if (data.size() < at) throw SPZHeaderError(SPZHeaderError::truncatedDataSections, 0);
  return h;
}

// The count and degree come from the caller, while the coefficient count stays the header's.
std::optional<SPZDecodeParams> makeSPZDecodeParams(const SPZHeaderLayout& h, std::uint32_t count,
                                                   std::uint32_t shDegree) {
  // The kernels address the sections through these entries: the last section must start at a
  // 32-bit offset (rows inside a section are addressed with 64-bit arithmetic).
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t offsets[8] = {h.positionsOffset, h.alphasOffset,    h.colorsOffset,
                                    h.scalesOffset,    h.rotationsOffset, h.shOffset,
                                    h.childCountsOffset, h.childStartsOffset};
  for (const std::uint64_t o : offsets) {
    // An offset of 4294967295 still passes and 4294967296 does not. The casts below therefore lose
    // nothing.
    if (o > kMax) return std::nullopt;
  }
  SPZDecodeParams p;
  // The entries are positional, so their order must match what the kernels index.
  p.entries = {count,
               shDegree,
               h.fractionalBits,
               h.flags,
               h.version,
               h.coefficients,
               static_cast<std::uint32_t>(h.positionsOffset),
               static_cast<std::uint32_t>(h.alphasOffset),
               static_cast<std::uint32_t>(h.colorsOffset),
               static_cast<std::uint32_t>(h.scalesOffset),
               static_cast<std::uint32_t>(h.rotationsOffset),
               static_cast<std::uint32_t>(h.shOffset),
               h.hasLodSections ? 1u : 0u,
               static_cast<std::uint32_t>(h.childCountsOffset),
               static_cast<std::uint32_t>(h.childStartsOffset)};
  return p;
}

}  // namespace nimbrel
