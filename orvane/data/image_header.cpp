#include "orvane/data/image_header.h"

#include <cstring>

namespace orvane {
namespace {

uint32_t byteAt(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return byteAt(b, i) << 8 | byteAt(b, i + 1); }
uint32_t be32(std::string_view b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
uint32_t le16(std::string_view b, size_t i) { return byteAt(b, i) | byteAt(b, i + 1) << 8; }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | byteAt(b, i + 2) << 16; }
uint32_t le32(std::string_view b, size_t i) { return le24(b, i) | byteAt(b, i + 3) << 24; }

bool isStartOfFrame(uint32_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments from SOI to the first frame header; each length is checked against
// the bytes left, so an EXIF thumbnail's own frame header is skipped with its segment.
std::optional<ImageSize> jpegSize(std::string_view b) {
  size_t pos = 2;
  for (;;) {
    while (pos < b.size() && byteAt(b, pos) != 0xFF) ++pos;
    while (pos < b.size() && byteAt(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) return std::nullopt;
    const uint32_t marker = byteAt(b, pos++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    if (b.size() - pos < 2) return std::nullopt;
    const uint32_t length = be16(b, pos);
    if (length < 2 || length > b.size() - pos) return std::nullopt;
    if (isStartOfFrame(marker)) {
      if (length < 8) return std::nullopt;
      return ImageSize{be16(b, pos + 5), be16(b, pos + 3)};
    }
    pos += length;
  }
}

std::optional<ImageSize> pngSize(std::string_view b) {
  if (b.size() < 8 + 8 + 13 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be32(b, 16), be32(b, 20)};
}

std::optional<ImageSize> webpSize(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (byteAt(b, 23) != 0x9d || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2a) return std::nullopt;
    return ImageSize{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (byteAt(b, 20) != 0x2f) return std::nullopt;
    const uint32_t packed = le32(b, 21);
    return ImageSize{(packed & 0x3fff) + 1, ((packed >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> imageHeaderSize(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return jpegSize(bytes);
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return pngSize(bytes);
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return webpSize(bytes);
  return std::nullopt;
}

}  // namespace orvane
