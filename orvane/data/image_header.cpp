#include "orvane/data/image_header.h"

#include <algorithm>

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

// The next marker as the decoder's own marker reader finds it: bytes before an FF are passed over,
// FF fill bytes are swallowed, and so is a stuffed FF 00 pair (the decoder warns of extraneous bytes
// and reads on), so a frame header after such bytes is found where the decoder finds it.
std::optional<uint32_t> nextMarker(std::string_view b, size_t& pos) {
  for (;;) {
    while (pos < b.size() && byteAt(b, pos) != 0xFF) ++pos;
    while (pos < b.size() && byteAt(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) return std::nullopt;
    const uint32_t marker = byteAt(b, pos++);
    if (marker != 0x00) return marker;
  }
}

bool isProgressive(uint32_t startOfFrame) {
  return startOfFrame == 0xC2 || startOfFrame == 0xC6 || startOfFrame == 0xCA || startOfFrame == 0xCE;
}

// The coefficients of the whole picture as the decoder sizes them when it keeps them: every
// component's 8 x 8 blocks across and down, each count rounded up to the component's sampling
// factor, 64 coefficients of two bytes a block. None for sampling factors outside 1 to 4, which
// the decoder refuses before it holds anything. `frame` is the frame header's segment.
uint64_t wholeImageCoefficientBytes(std::string_view frame, const ImageSize& size, uint32_t components) {
  if (components == 0 || frame.size() < 8 + 3 * size_t{components}) return 0;
  uint64_t maxAcross = 1, maxDown = 1;
  for (uint32_t c = 0; c < components; ++c) {
    const uint32_t sampling = byteAt(frame, 9 + 3 * c);
    const uint32_t across = sampling >> 4, down = sampling & 0xF;
    if (across < 1 || across > 4 || down < 1 || down > 4) return 0;
    maxAcross = std::max<uint64_t>(maxAcross, across);
    maxDown = std::max<uint64_t>(maxDown, down);
  }
  const auto blocks = [](uint64_t side, uint64_t sampling, uint64_t maxSampling) {
    const uint64_t count = (side * sampling + 8 * maxSampling - 1) / (8 * maxSampling);
    return (count + sampling - 1) / sampling * sampling;
  };
  uint64_t total = 0;
  for (uint32_t c = 0; c < components; ++c) {
    const uint32_t sampling = byteAt(frame, 9 + 3 * c);
    total += blocks(size.width, sampling >> 4, maxAcross) * blocks(size.height, sampling & 0xF, maxDown);
  }
  return total * 64 * 2;
}

// Walks the marker segments from SOI to the first scan, as the decoder reads them; each length is
// checked against the bytes left, so an EXIF thumbnail's own frame header is skipped with its
// segment. The first scan tells whether the picture is decoded in one pass: a progressive frame
// never is, a sequential one when the scan holds every component. Without a scan the decoder stops
// before it holds anything, and the frame header alone answers.
std::optional<ImageHeader> jpegHeader(std::string_view b) {
  std::optional<ImageHeader> frame;
  bool progressive = false;
  uint32_t components = 0;
  uint64_t coefficients = 0;
  size_t pos = 2;
  for (;;) {
    const std::optional<uint32_t> marker = nextMarker(b, pos);
    if (!marker) return frame;
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
    if (*marker == 0xD8 || *marker == 0xD9) return frame;
    if (b.size() - pos < 2) return frame;
    const uint32_t length = be16(b, pos);
    if (length < 2 || length > b.size() - pos) return frame;
    if (*marker == 0xDA) {
      if (frame && (progressive || (length >= 3 && byteAt(b, pos + 2) < components))) {
        frame->coefficientBytes = coefficients;
      }
      return frame;
    }
    if (isStartOfFrame(*marker) && !frame) {
      if (length < 8) return std::nullopt;
      components = byteAt(b, pos + 7);
      // Grey stays one channel, CMYK comes out of the decoder as four, any other colour as three;
      // always at eight bits.
      frame = ImageHeader{.format = ImageFormat::jpeg,
                          .size = {be16(b, pos + 5), be16(b, pos + 3)},
                          .channels = components == 1 ? 1u : components == 4 ? 4u : 3u,
                          .bitsPerChannel = 8};
      progressive = isProgressive(*marker);
      coefficients = wholeImageCoefficientBytes(b.substr(pos, length), frame->size, components);
    }
    pos += length;
  }
}

// A transparency chunk before the image data: the decoder then adds an alpha channel to a colour
// or palette picture.
bool pngHasTransparency(std::string_view b) {
  // Each chunk: length, type, data, checksum; the first follows the header chunk.
  for (size_t pos = 8 + 8 + 13 + 4; pos <= b.size() && b.size() - pos >= 8;) {
    const std::string_view type = b.substr(pos + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    const uint64_t length = be32(b, pos);
    if (length > b.size() - pos - 8) return false;
    pos += static_cast<size_t>(length) + 12;
  }
  return false;
}

std::optional<ImageHeader> pngHeader(std::string_view b) {
  if (b.size() < 8 + 8 + 13 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  const uint32_t depth = byteAt(b, 24);
  const uint32_t colourType = byteAt(b, 25);
  // Grey with alpha is counted as the decoder's widest form of it, four channels.
  const uint32_t channels = colourType == 0                      ? 1
                            : colourType == 4 || colourType == 6 ? 4
                            : pngHasTransparency(b)              ? 4
                                                                 : 3;
  return ImageHeader{.format = ImageFormat::png,
                     .size = {be32(b, 16), be32(b, 20)},
                     .channels = channels,
                     .bitsPerChannel = depth == 16 ? 16u : 8u};
}

std::optional<ImageHeader> webpHeader(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (byteAt(b, 23) != 0x9d || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2a) return std::nullopt;
    return ImageHeader{.format = ImageFormat::webp, .size = {le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff}};
  }
  if (chunk == "VP8L") {
    if (byteAt(b, 20) != 0x2f) return std::nullopt;
    const uint32_t packed = le32(b, 21);
    const uint32_t channels = (packed >> 28) & 1 ? 4 : 3;
    return ImageHeader{.format = ImageFormat::webp,
                       .size = {(packed & 0x3fff) + 1, ((packed >> 14) & 0x3fff) + 1},
                       .channels = channels};
  }
  if (chunk == "VP8X") {
    return ImageHeader{.format = ImageFormat::webp,
                       .size = {le24(b, 24) + 1, le24(b, 27) + 1},
                       .channels = byteAt(b, 20) & 0x10 ? 4u : 3u};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> readImageHeader(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return jpegHeader(bytes);
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return pngHeader(bytes);
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return webpHeader(bytes);
  return std::nullopt;
}

uint64_t imageDecodeBytes(const ImageHeader& header) {
  const uint64_t bytesPerChannel = header.bitsPerChannel > 8 ? 2 : 1;
  uint64_t perPixel = header.channels * bytesPerChannel;
  if (bytesPerChannel > 1) perPixel += header.channels;
  return uint64_t{header.size.width} * header.size.height * std::max<uint64_t>(perPixel, 4) + header.coefficientBytes;
}

}  // namespace orvane
