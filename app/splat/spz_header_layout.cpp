/*
 * Reads an SPZ header, works out where each data section starts, and turns the result into the
 * 32-bit entries the kernels take. Parsing runs in a fixed order: header fields, degree check,
 * section offsets, then one size check against the data. Failures there are thrown as
 * SPZHeaderError, whose text is built from a code and the offending value. Offsets stay 64-bit
 * until makeSPZDecodeParams narrows them, and it returns none if one does not fit.
 */
#include "app/splat/spz_header_layout.h"

#include <cstdio>
#include <limits>
#include <string>

#include "app/splat/byte_cursor.h"
#include "app/splat/spz_sections.h"

namespace nimbrel {

namespace {

std::string headerErrorText(SPZHeaderError::Code code, std::uint32_t value) {
  switch (code) {
    case SPZHeaderError::unsupportedSHDegree: return "Unsupported SH degree: " + std::to_string(value);
    case SPZHeaderError::truncated: return "SPZ: truncated";
    case SPZHeaderError::badMagic: {
      // The text needs 17 characters, 8 hex digits and a terminator, 26 bytes in all.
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
  splat::ByteCursor cursor{data};
  SPZHeaderLayout h;
  try {
    const std::uint32_t magic = splat::readU32LE(cursor);
    h.version = splat::readU32LE(cursor);
    // Tested only after both words are read, so data that ends inside the version is reported as
    // truncated even when its magic is wrong.
    if (magic != kSPZMagic) throw SPZHeaderError(SPZHeaderError::badMagic, magic);
    // Version 1 carries no degree, fractional bits or flags here, so those fields keep the
    // defaults of SPZHeaderLayout.
    if (h.version == 1) {
      h.pointCount = splat::readU32LE(cursor);
    } else if (h.version == 2 || h.version == 3) {
      h.pointCount = splat::readU32LE(cursor);
      h.shDegree = splat::readU8(cursor);
      h.fractionalBits = splat::readU8(cursor);
      h.flags = splat::readU8(cursor);
      splat::skipBytes(cursor, 1);  // reserved
    } else {
      throw SPZHeaderError(SPZHeaderError::unsupportedVersion, h.version);
    }
  } catch (const splat::CursorError&) {
    throw SPZHeaderError(SPZHeaderError::truncated, 0);
  }
  const int k = spzCoefficientsForDegree(h.shDegree);
  // A negative coefficient count marks a degree without a layout; it must be caught before the
  // cast to unsigned below.
  if (k < 0) throw SPZHeaderError(SPZHeaderError::unsupportedSHDegree, h.shDegree);
  h.coefficients = static_cast<std::uint32_t>(k);

  // n < 2^32 and at most 77 bytes a splat: no section end can wrap 64 bits.
  const std::uint64_t n = h.pointCount;
  const SPZSectionBytes per = spzSectionBytesPerSplat(h.version, k);
  std::uint64_t at = spzHeaderBytes(h.version);
  // Records the running position as a section's start, then moves past that section. With 10
  // points, the 2-byte child counts take 20 bytes, so the child starts begin 20 bytes later.
  auto place = [&](std::uint64_t& offset, std::uint64_t bytesPerSplat) {
    offset = at;
    at += n * bytesPerSplat;
  };
  // The order of these calls is the order of the sections in the data; swapping two would shift
  // their offsets.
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
  // Offsets only grow, so comparing the final end covers every section. Extra bytes after it are
  // accepted.
  if (data.size() < at) throw SPZHeaderError(SPZHeaderError::truncatedDataSections, 0);
  return h;
}

std::optional<SPZDecodeParams> makeSPZDecodeParams(const SPZHeaderLayout& h, std::uint32_t count,
                                                   std::uint32_t shDegree) {
  // The kernels address the sections through these entries: the last section must start at a
  // 32-bit offset (rows inside a section are addressed with 64-bit arithmetic).
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t offsets[8] = {h.positionsOffset, h.alphasOffset,    h.colorsOffset,
                                    h.scalesOffset,    h.rotationsOffset, h.shOffset,
                                    h.childCountsOffset, h.childStartsOffset};
  // Checked before the casts below, which would silently wrap: an offset of 2^32 would become 0.
  // The end offset is not tested and may lie beyond 32 bits.
  for (const std::uint64_t o : offsets) {
    if (o > kMax) return std::nullopt;
  }
  SPZDecodeParams p;
  // Entries are positional, so their order must match what the kernels index. Count and degree
  // come from the caller, while the coefficient count stays the header's.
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
