#include "app/formats/image_entry_metadata.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nimbrel {

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::string_view fourCC(std::span<const std::uint8_t> head, std::uint64_t at) {
  return {reinterpret_cast<const char*>(head.data() + at), 4};
}

std::uint32_t u32BE(std::span<const std::uint8_t> b, std::uint64_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint32_t u32LE(std::span<const std::uint8_t> b, std::uint64_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Walks chunks from `at`: a chunk's type lies `typeAt` bytes into its 8-byte header, `chunkBytes`
// tells its whole length from the header, `isPixels` and `isMetadata` sort its type.
template <typename Length, typename Pixels, typename Metadata>
LeadingMetadata walk(std::span<const std::uint8_t> head, std::uint64_t at, std::uint64_t typeAt, Length chunkBytes,
                     Pixels isPixels, Metadata isMetadata) {
  constexpr std::uint64_t kChunkHeader = 8;
  LeadingMetadata found;
  std::uint64_t pending = 0;  // the metadata chunk the walk is stepping over
  for (;;) {
    if (head.size() < at + kChunkHeader) {
      found.moreBytes = at + kChunkHeader;
      return found;
    }
    found.bytes += pending;
    pending = 0;
    const std::string_view type = fourCC(head, at + typeAt);
    if (isPixels(type)) return found;
    const std::uint64_t whole = chunkBytes(head, at);
    if (isMetadata(type)) pending = whole;
    at += whole;
  }
}

}  // namespace

LeadingMetadata leadingImageMetadata(std::span<const std::uint8_t> head) {
  if (head.size() >= kPNGSignature.size() && std::equal(kPNGSignature.begin(), kPNGSignature.end(), head.begin())) {
    return walk(
        head, kPNGSignature.size(), 4,
        // length, type, data, CRC
        [](std::span<const std::uint8_t> b, std::uint64_t at) { return std::uint64_t{u32BE(b, at)} + 12; },
        [](std::string_view type) { return type == "IDAT" || type == "IEND"; },
        [](std::string_view type) {
          return type == "iCCP" || type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
        });
  }
  if (head.size() >= 12 && fourCC(head, 0) == "RIFF" && fourCC(head, 8) == "WEBP") {
    return walk(
        head, 12, 0,
        // type, length, data padded to an even count
        [](std::span<const std::uint8_t> b, std::uint64_t at) {
          const std::uint64_t size = u32LE(b, at + 4);
          return 8 + size + (size & 1);
        },
        [](std::string_view type) { return type == "VP8 " || type == "VP8L" || type == "ALPH" || type == "ANMF"; },
        [](std::string_view type) { return type == "ICCP" || type == "EXIF" || type == "XMP "; });
  }
  return {};
}

}  // namespace nimbrel
