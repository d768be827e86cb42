// The parameter blocks of the GPU PLY decoders (standard and compressed layout), shared by the
// renderer's load and the RAD export's decode, with the size check both run first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "app/formats/ply_header.h"

namespace nimbrel {

inline constexpr std::size_t kSHOffsetEntries = 45;

// Exactly 45 entries: the offsets cut after 45 or padded with zeros. Every offset must lie in
// 0 ... 4,294,967,295 (the callers check that first; see fitsUInt32Entries).
std::array<std::uint32_t, kSHOffsetEntries> uint32Array(std::span<const std::int64_t> offsets);

// Whether every offset fits a u32 parameter entry.
bool fitsUInt32Entries(std::span<const std::int64_t> offsets);

// 64 u32 entries (256 bytes): 0 count, 1 vertex stride, 2 body offset, 3-5 x/y/z, 6 opacity,
// 7-9 scale_0..2, 10-13 rot_0..3, 14-16 f_dc_0..2, 17 SH degree, 18 SH coefficients per channel,
// 19-63 the SH offsets.
struct PLYDecodeParams {
  std::array<std::uint32_t, 64> entries{};
};
static_assert(sizeof(PLYDecodeParams) == 256);

// 77 u32 entries (308 bytes): 0 count, 1 chunk count, 2 chunk stride, 3 vertex stride, 4 sh
// stride, 5 body offset, 6 start of the vertex rows, 7 start of the sh rows, 8 SH degree, 9 SH
// coefficients per channel, 10-27 the chunk range offsets, 28-31 the packed_* offsets, 32-76
// the SH offsets.
struct CompressedPLYDecodeParams {
  std::array<std::uint32_t, 77> entries{};
};
static_assert(sizeof(CompressedPLYDecodeParams) == 308);

// Why a parameter block could not be built; each caller words it its own way.
enum class PLYDecodeParamsProblem {
  missingRequiredOffsets,  // a standard property of x .. f_dc_2 missing
  missingChunkMetadata,    // compressed: no chunk count, stride or property table
  missingPackedOffsets,    // compressed: vertex table empty or a packed_* key missing
  offsetsTooLarge,         // a value does not fit its u32 entry
};

// The block for a standard file, decoding `count` splats with the SH degree and coefficient
// count in effect.
std::variant<PLYDecodeParams, PLYDecodeParamsProblem> makePLYDecodeParams(
    const PLYHeaderInfo& header, std::uint32_t count, std::uint32_t shDegree,
    std::uint32_t shCoefficients);

// The block for a compressed file; a chunk key the table lacks gives offset 0.
std::variant<CompressedPLYDecodeParams, PLYDecodeParamsProblem> makeCompressedPLYDecodeParams(
    const PLYHeaderInfo& header, std::uint32_t count, std::uint32_t shDegree,
    std::uint32_t shCoefficients);

// The size check before a GPU PLY decode: the sections the header declares against the file's
// length. Empty when the file holds them.
enum class PLYDataSectionsProblem {
  missingChunkInfo,     // compressed without chunk count or stride
  truncatedCompressed,  // chunk + vertex (+ sh) rows past the end
  truncatedStandard,    // vertex rows past the end
};
std::optional<PLYDataSectionsProblem> validatePLYDataSections(std::uint64_t fileBytes,
                                                              const PLYHeaderInfo& header);

// The leading bytes these decoders look at (a DeclaredBytes head reader, app/formats/file_bytes.h):
// the header (plyHeaderExtent, whose refusal it answers), and after a header parsePLYHeader takes,
// through the end of the sections it declares, as the check above counts them. A header the parser
// refuses answers the header's bytes: every reader of this road refuses it from the header alone.
DeclaredAnswer plyDeclaredBytes(headread::HeadSource& file);

}  // namespace nimbrel
