#include "app/formats/image_entry_metadata.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/image-decode/image_header.h"

namespace nimbrel {

namespace {

using MetadataAnswer = headread::HeadAnswer<std::uint64_t>;

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint64_t kChunkHeader = 8;

std::string_view fourCC(const std::uint8_t* at) { return {reinterpret_cast<const char*>(at), 4}; }

std::uint32_t u32BE(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t u32LE(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

// Up to `count` bytes at `offset`, or none where the source would hold them only past its prefix:
// `needs` then tells the bytes in all to hold.
std::size_t readAt(headread::HeadSource& file, std::uint64_t offset, std::span<std::uint8_t> out, std::uint64_t& needs) {
  const std::size_t got = file.read(offset, {reinterpret_cast<char*>(out.data()), out.size()});
  if (got < out.size() && offset + out.size() > file.heldBytes() && file.heldBytes() < file.fileBytes()) {
    needs = std::min<std::uint64_t>(offset + out.size(), file.fileBytes());
  }
  return got;
}

// Walks chunks from `at`: a chunk's type lies `typeAt` bytes into its 8-byte header, `chunkBytes`
// tells its whole length from the header, `isPixels` and `isMetadata` sort its type.
template <typename Length, typename Pixels, typename Metadata>
MetadataAnswer walk(headread::HeadSource& file, std::uint64_t at, std::uint64_t typeAt, Length chunkBytes,
                    Pixels isPixels, Metadata isMetadata) {
  std::uint64_t counted = 0;
  std::uint64_t pending = 0;  // the metadata chunk the walk is stepping over
  std::uint64_t read = 0;     // the chunk headers read, bounded as the image header reader's reads
  std::array<std::uint8_t, kChunkHeader> header{};
  for (;;) {
    if (at + kChunkHeader > file.fileBytes() || read + kChunkHeader > headread::kMostHeadReadBytes) {
      return MetadataAnswer::found(counted);
    }
    std::uint64_t needs = 0;
    if (readAt(file, at, header, needs) < header.size()) {
      return needs != 0 ? MetadataAnswer::needs(needs) : MetadataAnswer::found(counted);
    }
    read += kChunkHeader;
    counted += pending;
    pending = 0;
    const std::string_view type = fourCC(header.data() + typeAt);
    if (isPixels(type)) return MetadataAnswer::found(counted);
    const std::uint64_t whole = chunkBytes(header.data());
    if (isMetadata(type)) pending = whole;
    at += whole;
  }
}

}  // namespace

MetadataAnswer answerImageMetadata(headread::HeadSource& file) {
  std::array<std::uint8_t, 12> start{};
  std::uint64_t needs = 0;
  const std::size_t got = readAt(file, 0, start, needs);
  if (needs != 0) return MetadataAnswer::needs(needs);
  if (got >= kPNGSignature.size() && std::equal(kPNGSignature.begin(), kPNGSignature.end(), start.begin())) {
    return walk(
        file, kPNGSignature.size(), 4,
        // length, type, data, CRC
        [](const std::uint8_t* header) { return std::uint64_t{u32BE(header)} + 12; },
        [](std::string_view type) { return type == "IDAT" || type == "IEND"; },
        [](std::string_view type) {
          return type == "iCCP" || type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
        });
  }
  if (got >= 12 && fourCC(start.data()) == "RIFF" && fourCC(start.data() + 8) == "WEBP") {
    return walk(
        file, 12, 0,
        // type, length, data padded to an even count
        [](const std::uint8_t* header) {
          const std::uint64_t size = u32LE(header + 4);
          return 8 + size + (size & 1);
        },
        [](std::string_view type) { return type == "VP8 " || type == "VP8L" || type == "ALPH" || type == "ANMF"; },
        [](std::string_view type) { return type == "ICCP" || type == "EXIF" || type == "XMP "; });
  }
  return MetadataAnswer::found(0);
}

}  // namespace nimbrel
