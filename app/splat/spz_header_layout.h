// The SPZ header and section layout that the GPU decoders read (the renderer's load and the RAD
// export), and the parameter block their kernels take.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

struct SPZHeaderLayout {
  std::uint32_t version = 0;
  std::uint32_t pointCount = 0;
  std::uint32_t shDegree = 0;
  std::uint32_t fractionalBits = 0;
  std::uint32_t flags = 0;
  std::uint32_t coefficients = 0;  // per colour channel: 0, 3, 8, 15
  // Byte offsets of the sections in the inflated data.
  std::uint64_t positionsOffset = 0;
  std::uint64_t alphasOffset = 0;
  std::uint64_t colorsOffset = 0;
  std::uint64_t scalesOffset = 0;
  std::uint64_t rotationsOffset = 0;
  std::uint64_t shOffset = 0;
  bool hasLodSections = false;       // flags above 127
  std::uint64_t childCountsOffset = 0;  // 0 without the LOD sections
  std::uint64_t childStartsOffset = 0;
  std::uint64_t endOffset = 0;  // first byte after the last section
};

// A header the reader refuses: domain "SPZ" with the renderer's codes and texts (1 "Unsupported
// SH degree: ", 2 "SPZ: truncated", 3 "SPZ: bad magic 0x%08x", 4 "SPZ: unsupported version ",
// 5 "SPZ: truncated data sections"). `value` is the degree, magic or version the text names, so
// other readers can word the same failure their own way.
class SPZHeaderError : public PlatformError {
 public:
  enum Code { unsupportedSHDegree = 1, truncated = 2, badMagic = 3, unsupportedVersion = 4,
              truncatedDataSections = 5 };
  SPZHeaderError(Code code, std::uint32_t value);
  std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_;
};

// Reads the header of inflated SPZ data and places the sections (with the LOD sections when the
// flags announce them); the data must hold every section. Throws SPZHeaderError.
SPZHeaderLayout parseSPZHeader(std::span<const std::uint8_t> data);

// The kernels' parameter block: fifteen u32 entries.
struct SPZDecodeParams {
  std::array<std::uint32_t, 15> entries{};
};
static_assert(sizeof(SPZDecodeParams) == 60);

// Entry 0 is `count`, entry 1 `shDegree` (the caller's degree in effect); the rest come from the
// layout. Empty when a section offset does not fit in 32 bits.
std::optional<SPZDecodeParams> makeSPZDecodeParams(const SPZHeaderLayout& layout, std::uint32_t count,
                                                   std::uint32_t shDegree);

}  // namespace nimbrel
