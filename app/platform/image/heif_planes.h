// What a HEIF file's boxes say of its primary picture before libheif sees it: its stored size and
// what libheif holds while it decodes it, from the coded pictures' configurations in the file's
// item properties (the chroma format and depth of their planes decide it, and libheif tells
// neither before the decode). The boxes are walked through a headread::HeadSource, reading each
// top-level box's header and the 'meta' box alone, so a large box before it ('mdat', 'free')
// costs its header, never its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"

namespace nimbrel::image {

struct HeifBoxes {
  // The primary item's 'ispe' (stored, before 'irot' or 'imir'); 0 x 0 when it lists none.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // heifPlaneQuarterBytes's answer; none when no HEVC configuration is listed.
  std::optional<std::uint32_t> planeQuarterBytes{};
  // The deepest samples the listed HEVC configurations hold, in bits; 0 when none is listed.
  std::uint32_t bitsPerSample = 0;
};

// The top-level boxes walked to 'meta' (read whole when it is at most 16 MiB), its primary item
// ('pitm') found among its properties ('iprp': 'ipco' by 'ipma'). Refused when a box runs past the
// file's end or the meta box lists no primary item; from a prefix, the file's first bytes it needs.
headread::HeadAnswer<HeifBoxes> readHeifBoxes(headread::HeadSource& file);

// The coded planes of a pixel in quarter bytes, the largest among the HEVC configurations ('hvcC')
// the file's 'meta' box lists: a byte a sample at 8 bits, two above; chroma at a quarter (4:2:0), a
// half (4:2:2), whole (4:4:4) or none (grey); an auxiliary picture listed ('auxC': alpha, depth)
// adds a plane at 2 bytes. 6 for an 8-bit 4:2:0 photo. None when the file lists no HEVC
// configuration, or its boxes run past its end.
std::optional<std::uint32_t> heifPlaneQuarterBytes(std::span<const std::uint8_t> file);

// Where a whole HEIF file in memory is cut short: "it is cut short: its 'mdat' box runs past the
// end of the file", naming the first top-level box that does; none when every box ends within it.
// Said of a file libheif could not decode, whose meta box was read whole but whose coded data ends
// early.
std::optional<std::string> heifCutShortReason(std::span<const std::uint8_t> file);

// The bytes a pixel of the decode holds at its peak besides the file: libheif's planes as the
// decoder writes them, its copy of them and its colour conversion's pictures (measured: about 7
// bytes a pixel for an 8-bit 4:2:0 file, 11 for 8-bit 4:4:4, 12 for 10-bit 4:2:0 and 17 for 10-bit
// 4:4:4), in quarter bytes: twice the planes and 6 bytes, which also covers the BGR copy and the
// app's image made after libheif let its planes go (7 bytes). A file whose planes are not listed is
// counted as a 16-bit 4:4:4 one with its copies (18 bytes).
std::uint32_t heifDecodeQuarterBytes(std::optional<std::uint32_t> planeQuarterBytes);
std::uint32_t heifDecodeQuarterBytes(std::span<const std::uint8_t> file);

}  // namespace nimbrel::image
