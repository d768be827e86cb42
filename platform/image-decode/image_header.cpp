#include "platform/image-decode/image_header.h"

#include <algorithm>
#include <limits>

#include "platform/image-decode/byte_text.h"

namespace imagedecode {
namespace {

// What each codec holds beside the picture it hands over, in bytes a pixel of the stored picture
// (a JPEG held whole counts its coefficients exactly, from its frame header). Row caches of a few
// rows are left out. libwebp's lossless decoder decodes every pixel into a 32-bit word before it
// converts them, and a lossy picture's alpha plane is decoded whole, by the lossless decoder when
// it is compressed (a word a pixel when it is not held as bytes).
struct CodecMemory {
  Coding coding;
  std::uint64_t workingBytesPerPixel;
};
constexpr CodecMemory kCodecMemory[] = {
    {Coding::jpegOnePass, 0}, {Coding::jpegWhole, 0},      {Coding::png, 0},
    {Coding::webpLossy, 0},   {Coding::webpLossyAlpha, 1 + 4}, {Coding::webpLossless, 4},
};

std::uint64_t workingBytesPerPixel(Coding coding) {
  for (const CodecMemory& row : kCodecMemory) {
    if (row.coding == coding) return row.workingBytesPerPixel;
  }
  return 4;
}

std::uint32_t byteAt(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return byteAt(b, i) << 8 | byteAt(b, i + 1); }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(std::string_view b, std::size_t i) { return byteAt(b, i) | byteAt(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byteAt(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le24(b, i) | byteAt(b, i + 3) << 24; }

bool isStartOfFrame(std::uint32_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The next marker as the decoder's own marker reader finds it: bytes before an FF are passed over,
// FF fill bytes are swallowed, and so is a stuffed FF 00 pair (the decoder warns of extraneous bytes
// and reads on), so a frame header after such bytes is found where the decoder finds it.
std::optional<std::uint32_t> nextMarker(std::string_view b, std::size_t& pos) {
  for (;;) {
    while (pos < b.size() && byteAt(b, pos) != 0xFF) ++pos;
    while (pos < b.size() && byteAt(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) return std::nullopt;
    const std::uint32_t marker = byteAt(b, pos++);
    if (marker != 0x00) return marker;
  }
}

bool isProgressive(std::uint32_t startOfFrame) {
  return startOfFrame == 0xC2 || startOfFrame == 0xC6 || startOfFrame == 0xCA || startOfFrame == 0xCE;
}

// The coefficients of the whole picture as the decoder sizes them when it keeps them: every
// component's 8 x 8 blocks across and down, each count rounded up to the component's sampling
// factor, 64 coefficients of two bytes a block. None for sampling factors outside 1 to 4, which
// the decoder refuses before it holds anything. `frame` is the frame header's segment.
std::uint64_t wholeImageCoefficientBytes(std::string_view frame, std::uint64_t width, std::uint64_t height,
                                         std::uint32_t components) {
  if (components == 0 || frame.size() < 8 + 3 * std::size_t{components}) return 0;
  std::uint64_t maxAcross = 1, maxDown = 1;
  for (std::uint32_t c = 0; c < components; ++c) {
    const std::uint32_t sampling = byteAt(frame, 9 + 3 * c);
    const std::uint32_t across = sampling >> 4, down = sampling & 0xF;
    if (across < 1 || across > 4 || down < 1 || down > 4) return 0;
    maxAcross = std::max<std::uint64_t>(maxAcross, across);
    maxDown = std::max<std::uint64_t>(maxDown, down);
  }
  const auto blocks = [](std::uint64_t side, std::uint64_t sampling, std::uint64_t maxSampling) {
    const std::uint64_t count = (side * sampling + 8 * maxSampling - 1) / (8 * maxSampling);
    return (count + sampling - 1) / sampling * sampling;
  };
  std::uint64_t total = 0;
  for (std::uint32_t c = 0; c < components; ++c) {
    const std::uint32_t sampling = byteAt(frame, 9 + 3 * c);
    total += blocks(width, sampling >> 4, maxAcross) * blocks(height, sampling & 0xF, maxDown);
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
  std::uint32_t components = 0;
  std::uint64_t coefficients = 0;
  std::size_t pos = 2;
  for (;;) {
    const std::optional<std::uint32_t> marker = nextMarker(b, pos);
    if (!marker) return frame;
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
    if (*marker == 0xD8 || *marker == 0xD9) return frame;
    if (b.size() - pos < 2) return frame;
    const std::uint32_t length = be16(b, pos);
    if (length < 2 || length > b.size() - pos) return frame;
    if (*marker == 0xDA) {
      if (frame && (progressive || (length >= 3 && byteAt(b, pos + 2) < components))) {
        frame->coefficientBytes = coefficients;
        frame->coding = Coding::jpegWhole;
      }
      return frame;
    }
    if (isStartOfFrame(*marker) && !frame) {
      if (length < 8) return std::nullopt;
      components = byteAt(b, pos + 7);
      // Grey stays one channel, CMYK is counted as the decoder's four inks, any other colour as
      // three; always at eight bits.
      frame = ImageHeader{.format = ImageFormat::jpeg,
                          .width = be16(b, pos + 5),
                          .height = be16(b, pos + 3),
                          .channels = components == 1 ? 1u : components == 4 ? 4u : 3u,
                          .bitsPerChannel = 8,
                          .coding = Coding::jpegOnePass};
      progressive = isProgressive(*marker);
      coefficients = wholeImageCoefficientBytes(b.substr(pos, length), frame->width, frame->height, components);
    }
    pos += length;
  }
}

// A transparency chunk before the image data: the decoder then adds an alpha channel to a colour
// or palette picture.
bool pngHasTransparency(std::string_view b) {
  // Each chunk: length, type, data, checksum; the first follows the header chunk.
  for (std::size_t pos = 8 + 8 + 13 + 4; pos <= b.size() && b.size() - pos >= 8;) {
    const std::string_view type = b.substr(pos + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    const std::uint64_t length = be32(b, pos);
    if (length > b.size() - pos - 8) return false;
    pos += static_cast<std::size_t>(length) + 12;
  }
  return false;
}

std::optional<ImageHeader> pngHeader(std::string_view b) {
  if (b.size() < 8 + 8 + 13 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t width = be32(b, 16), height = be32(b, 20);
  // PNG limits both sides to 2^31 - 1; larger values mark a broken header.
  if (width > 0x7fffffffU || height > 0x7fffffffU) return std::nullopt;
  const std::uint32_t depth = byteAt(b, 24);
  const std::uint32_t colourType = byteAt(b, 25);
  // Grey with alpha is counted as the decoder's widest form of it, four channels.
  const std::uint32_t channels = colourType == 0                      ? 1
                                 : colourType == 4 || colourType == 6 ? 4
                                 : pngHasTransparency(b)              ? 4
                                                                      : 3;
  return ImageHeader{.format = ImageFormat::png,
                     .width = width,
                     .height = height,
                     .channels = channels,
                     .bitsPerChannel = depth == 16 ? 16u : 8u};
}

// An extended header's picture chunk, found by walking the chunks after it (ICC profile, alpha):
// whether it is lossless, and whether an alpha chunk came before it. None when the walk ends
// before it, at a chunk longer than the bytes left.
std::optional<Coding> extendedCoding(std::string_view b) {
  bool alpha = false;
  for (std::size_t pos = 12 + 8 + 10; pos <= b.size() && b.size() - pos >= 8;) {
    const std::string_view chunk = b.substr(pos, 4);
    if (chunk == "VP8L") return Coding::webpLossless;
    if (chunk == "VP8 ") return alpha ? Coding::webpLossyAlpha : Coding::webpLossy;
    if (chunk == "ALPH") alpha = true;
    const std::uint64_t length = le32(b, pos + 4);
    const std::uint64_t padded = length + (length & 1);
    if (padded > b.size() - pos - 8) return std::nullopt;
    pos += static_cast<std::size_t>(padded) + 8;
  }
  return std::nullopt;
}

// The first chunk's header: a plain lossy or lossless picture, or the extended header before them.
// A chunk larger than the bytes after it is cut short.
std::optional<ImageHeader> webpHeader(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  if (le32(b, 16) > b.size() - 20) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    const bool keyFrame = (byteAt(b, 20) & 1) == 0;
    if (!keyFrame || byteAt(b, 23) != 0x9d || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2a) return std::nullopt;
    return ImageHeader{.format = ImageFormat::webp,
                       .width = le16(b, 26) & 0x3fff,
                       .height = le16(b, 28) & 0x3fff,
                       .coding = Coding::webpLossy};
  }
  if (chunk == "VP8L") {
    if (byteAt(b, 20) != 0x2f) return std::nullopt;
    const std::uint32_t packed = le32(b, 21);
    return ImageHeader{.format = ImageFormat::webp,
                       .width = (packed & 0x3fff) + 1,
                       .height = ((packed >> 14) & 0x3fff) + 1,
                       .channels = (packed >> 28) & 1 ? 4u : 3u,
                       .coding = Coding::webpLossless};
  }
  if (chunk == "VP8X") {
    // An animation's frames are refused by every decoder, so its size is no answer either.
    if (byteAt(b, 20) & 0x02) return std::nullopt;
    const std::optional<Coding> coding = extendedCoding(b);
    if (!coding) return std::nullopt;
    return ImageHeader{.format = ImageFormat::webp,
                       .width = le24(b, 24) + 1,
                       .height = le24(b, 27) + 1,
                       .channels = byteAt(b, 20) & 0x10 ? 4u : 3u,
                       .coding = *coding};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> readImageHeader(std::string_view bytes) {
  const std::optional<ImageFormat> format = imageFormatOf(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::jpeg: return jpegHeader(bytes);
    case ImageFormat::png: return pngHeader(bytes);
    case ImageFormat::webp: return webpHeader(bytes);
  }
  return std::nullopt;
}

std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t pictureBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel) {
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, bytesPerPixel, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

std::uint64_t decoderBytes(const ImageHeader& header) { return decoderBytes(header, 1); }

std::uint64_t decoderBytes(const ImageHeader& header, std::uint32_t reduction) {
  const std::uint64_t wide = header.bitsPerChannel > 8 ? 2 : 1;
  // A wide picture is held with its copy at a byte a channel.
  const std::uint64_t perPixel =
      header.channels * wide + (wide > 1 ? header.channels : 0) + workingBytesPerPixel(header.coding);
  const std::uint64_t by = std::max<std::uint32_t>(reduction, 1);
  const std::uint64_t width = (header.width + by - 1) / by, height = (header.height + by - 1) / by;
  return addBytes(pictureBytes(width, height, perPixel), header.coefficientBytes);
}

std::uint64_t leastDecodeBytes(const ImageHeader& header, std::uint64_t fileBytes) {
  return addBytes(addBytes(decoderBytes(header), fileBytes), pictureBytes(header.width, header.height, 4));
}

std::string overBudgetText(const ImageHeader& header, std::uint64_t neededBytes, std::uint64_t budgetBytes) {
  // A count just over the budget would read as the budget itself.
  std::string needed = readableBytes(neededBytes);
  if (needed == readableBytes(budgetBytes)) needed = std::to_string(neededBytes) + " bytes";
  return std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels of " +
         std::to_string(header.channels) + " channels at " + std::to_string(header.bitsPerChannel) +
         " bits, which take " + needed + " to decode, more than the " + readableBytes(budgetBytes);
}

}  // namespace imagedecode
