// The text header of a binary little-endian PLY splat file, standard or compressed layout. The
// parser reads no body bytes; the body readers take the layout from its result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/formats/format_errors.h"
#include "platform/head-read/head_prefix.h"

namespace nimbrel {

struct PLYHeaderInfo {
  std::int64_t vertexCount = 0;
  std::int64_t vertexStride = 0;
  std::int64_t bodyOffset = 0;  // just past the line break after "end_header"
  bool isCompressed = false;    // the header declares an element "chunk"
  std::map<std::string, std::int64_t> propertyOffsets;  // within a vertex row
  int shDegree = 0;
  int shCoeffCount = 0;  // per colour channel beyond the base colour: 0, 3, 8, 15
  // Standard: vertex-row offsets of f_rest_* in ascending number. Compressed: sh-row offsets of
  // the sh properties in header order.
  std::vector<std::int64_t> shOffsets;
  std::optional<std::int64_t> chunkCount;
  std::optional<std::int64_t> chunkStride;
  std::optional<std::map<std::string, std::int64_t>> chunkPropertyOffsets;
  std::optional<std::int64_t> shStride;
};

// The header line "end_header" must end, with LF or CR LF, within the file's first
// headread::kMostHeadReadBytes, the bound of every head. Headers run to a few hundred bytes, but
// comments (a tool's settings, a capture's log) make some of them megabytes; a file with no end
// within them is refused, and its refusal says where the search stopped.
// The leading bytes every PLY reader looks for its header in: the search limit and the CR LF that
// the export's reader takes after an "end_header" ending at the limit.
inline constexpr std::size_t kPLYHeaderWindow = headread::kMostHeadReadBytes + 2;
// The first read of a header: most headers, and many whole files, lie within it.
inline constexpr std::size_t kPLYHeaderFirstRead = std::size_t{1} << 20;

// The bounds on the prefix a PLY header is read from.
inline constexpr headread::HeadBounds kPLYHeaderBounds{kPLYHeaderFirstRead, kPLYHeaderWindow};

// The leading bytes that hold a PLY file's header (a DeclaredBytes head reader): through its end,
// the first line "end_header" that ends within the search limit, read as a prefix grown within
// kPLYHeaderBounds. A file with no such line is refused as the renderer's parser refuses it
// ("Missing 'end_header'", or "... within the first 16 MiB" once the file reaches past the limit),
// its readers then holding the bytes searched. A source holding only the file's first bytes is
// answered only where the whole file would answer the same; else the bytes in all to hold.
DeclaredAnswer plyHeaderExtent(headread::HeadSource& file);

// The one format line every PLY reader here takes: trimmed and split at spaces, exactly the words
// "format", "binary_little_endian" and "1.0". PLY has no other version; a line without one (or
// with another) is not one this reader knows how to read, whatever the body looks like.
bool isSupportedPLYFormatLine(std::string_view line);

// Parses the header at the start of `bytes` (normally the whole file, which may be mapped).
// Throws PLYError (unsupportedFormat or invalidHeader) for a header it does not accept.
PLYHeaderInfo parsePLYHeader(std::span<const std::uint8_t> bytes);

}  // namespace nimbrel
