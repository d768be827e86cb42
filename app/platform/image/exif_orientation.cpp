#include "app/platform/image/exif_orientation.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/image-decode/image_chunks.h"
#include "platform/image-decode/jpeg_markers.h"

namespace nimbrel::image {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

Bytes payloadOf(Bytes bytes, const imagedecode::ChunkStep& chunk) {
  return bytes.subspan(static_cast<std::size_t>(chunk.payload), static_cast<std::size_t>(chunk.payloadBytes));
}

bool startsWith(Bytes bytes, std::size_t offset, const char* text) {
  std::size_t n = std::strlen(text);
  return offset <= bytes.size() && bytes.size() - offset >= n &&
         std::memcmp(bytes.data() + offset, text, n) == 0;
}

// An EXIF payload may carry the "Exif\0\0" header (JPEG always does, WebP writers vary).
int exifPayloadOrientation(Bytes payload) {
  static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (payload.size() >= 6 && std::memcmp(payload.data(), header, 6) == 0) {
    payload = payload.subspan(6);
  }
  return tiffOrientation(payload);
}

// The first EXIF segment before the picture's data, found by the decoder's own marker walk: stray
// bytes, fill bytes and a stuffed pair before it are passed over as the decoder passes them, so
// the picture is turned whenever the decoder reads the file.
int jpegOrientation(Bytes bytes) {
  imagedecode::JpegBytesInMemory file{std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  std::uint64_t at = 2;  // after SOI
  for (;;) {
    const imagedecode::JpegStep step = imagedecode::nextJpegSegment(file, at);
    // Metadata segments come before the scan.
    if (step.kind != imagedecode::JpegStep::Kind::segment || step.marker == 0xDA) return 1;
    Bytes payload = bytes.subspan(static_cast<std::size_t>(step.payload), static_cast<std::size_t>(step.payloadBytes));
    if (step.marker == 0xE1 && startsWith(payload, 0, "Exif")) return exifPayloadOrientation(payload);
  }
}

std::string_view textOf(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The first eXIf chunk before the image data.
int pngOrientation(Bytes bytes) {
  imagedecode::ChunkBytesInMemory file{textOf(bytes)};
  for (std::uint64_t at = 8;;) {  // after the signature
    const imagedecode::ChunkStep chunk = imagedecode::nextPngChunk(file, at);
    if (chunk.kind != imagedecode::ChunkStep::Kind::chunk || chunk.is("IDAT") || chunk.is("IEND")) return 1;
    if (chunk.is("eXIf")) return exifPayloadOrientation(payloadOf(bytes, chunk));
  }
}

// The first EXIF chunk, wherever it stands: writers put it after the picture too.
int webpOrientation(Bytes bytes) {
  imagedecode::ChunkBytesInMemory file{textOf(bytes)};
  for (std::uint64_t at = 12;;) {  // after "RIFF", the size and "WEBP"
    const imagedecode::ChunkStep chunk = imagedecode::nextWebpChunk(file, at);
    if (chunk.kind != imagedecode::ChunkStep::Kind::chunk) return 1;
    if (chunk.is("EXIF")) return exifPayloadOrientation(payloadOf(bytes, chunk));
  }
}

}  // namespace

int tiffOrientation(Bytes tiff) {
  if (tiff.size() < 8) return 1;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (std::uint32_t{tiff[at + 1]} << 8 | tiff[at]) : be16(tiff.data() + at);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? le32(tiff.data() + at) : be32(tiff.data() + at);
  };
  if (u16(2) != 42) return 1;
  std::uint32_t ifd = u32(4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  std::uint32_t count = u16(ifd);
  if (count > (tiff.size() - ifd - 2) / 12) return 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + std::size_t{i} * 12;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    std::uint32_t value = u16(entry + 8);
    return (value >= 1 && value <= 8) ? static_cast<int>(value) : 1;
  }
  return 1;
}

int exifOrientation(Bytes bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return jpegOrientation(bytes);
  if (startsWith(bytes, 0, "\x89PNG\r\n\x1a\n")) return pngOrientation(bytes);
  if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WEBP")) return webpOrientation(bytes);
  return 1;
}

}  // namespace nimbrel::image
