// What libheif holds while it decodes a HEIF file, from the coded pictures' configurations in the
// file's item properties: the chroma format and depth of their planes decide it, and libheif tells
// neither before the decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace nimbrel::image {

// The coded planes of a pixel in quarter bytes, the largest among the HEVC configurations ('hvcC')
// the file's 'meta' box lists: a byte a sample at 8 bits, two above; chroma at a quarter (4:2:0), a
// half (4:2:2), whole (4:4:4) or none (grey); an auxiliary picture listed ('auxC': alpha, depth)
// adds a plane at 2 bytes. 6 for an 8-bit 4:2:0 photo. None when the file lists no HEVC
// configuration, or its boxes run past its end.
std::optional<std::uint32_t> heifPlaneQuarterBytes(std::span<const std::uint8_t> file);

// The bytes a pixel of the decode holds at its peak besides the file: libheif's planes as the
// decoder writes them, its copy of them and its colour conversion's pictures (measured: about 7
// bytes a pixel for an 8-bit 4:2:0 file, 11 for 8-bit 4:4:4, 12 for 10-bit 4:2:0 and 17 for 10-bit
// 4:4:4), in quarter bytes: twice the planes and 6 bytes, which also covers the BGR copy and the
// app's image made after libheif let its planes go (7 bytes). A file whose planes are not listed is
// counted as a 16-bit 4:4:4 one with its copies (18 bytes).
std::uint32_t heifDecodeQuarterBytes(std::span<const std::uint8_t> file);

}  // namespace nimbrel::image
