#include "platform/image-decode/image_header.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/image_chunks.h"
#include "platform/image-decode/jpeg_markers.h"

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

// Ends a walk with an answer that is not the format's own: more bytes wanted, a read that failed,
// or the read bound reached.
struct WalkEnd {
  ImageHeaderAnswer answer;
};

ImageHeaderAnswer refusal(std::string reason) { return ImageHeaderAnswer::refusal(std::move(reason)); }

// A source read through a small window. Every byte taken from the source counts against
// headread::kMostHeadReadBytes, and only those: a jump past a segment or chunk reads the few bytes
// the walk needs where it lands (a marker and its length, a chunk's length and type), so metadata in
// thousands of segments costs a few bytes each, and reading on where the window ends (bytes that
// hold no marker, a segment read whole) reads ahead twice as far each time, up to a block, so a long
// run of small segments or stray bytes is read a block at a time.
class Walk {
 public:
  explicit Walk(headread::HeadSource& source) : source_(source), size_(source.fileBytes()) {}

  std::uint64_t size() const { return size_; }
  // Whether `count` bytes from `offset` lie within the file.
  bool within(std::uint64_t offset, std::uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

  // The `count` bytes from `offset`, which must lie within the file.
  std::string_view at(std::uint64_t offset, std::size_t count) {
    if (offset < start_ || offset - start_ > window_.size() || count > window_.size() - (offset - start_)) {
      fill(offset, count);
    }
    return std::string_view(window_).substr(static_cast<std::size_t>(offset - start_), count);
  }
  std::uint32_t byte(std::uint64_t offset) { return byteAt(at(offset, 1), 0); }

  // What the walk looks for, in its refusal when the bytes it may read end first.
  std::string sought = "image header";

 private:
  static constexpr std::size_t kLanding = 16;
  static constexpr std::size_t kBlock = 4096;

  void fill(std::uint64_t offset, std::size_t count) {
    const bool onward = offset >= start_ && offset <= start_ + window_.size() && !window_.empty();
    readAhead_ = onward ? std::min(readAhead_ * 2, kBlock) : kLanding;
    const std::uint64_t left = headread::kMostHeadReadBytes - read_;
    if (count > left) {
      throw WalkEnd{refusal("no " + sought + " was found in the " + readableBytes(headread::kMostHeadReadBytes) +
                            " read of it")};
    }
    const auto wanted =
        static_cast<std::size_t>(std::min({std::max<std::uint64_t>(count, readAhead_), left, size_ - offset}));
    window_.resize(wanted);
    const std::size_t got = source_.read(offset, window_);
    read_ += wanted;
    start_ = offset;
    window_.resize(got);
    if (got >= count) return;
    // A prefix is asked to grow by the read it ends, not by the byte wanted first: a marker and its
    // length come in one ask.
    if (offset + count > source_.heldBytes()) {
      throw WalkEnd{ImageHeaderAnswer::needs(offset + wanted)};
    }
    throw WalkEnd{refusal("the file was cut short while its header was read")};
  }

  headread::HeadSource& source_;
  std::uint64_t size_;
  std::string window_;
  std::uint64_t start_ = 0;
  std::uint64_t read_ = 0;
  std::size_t readAhead_ = kLanding;
};

bool isStartOfFrame(std::uint32_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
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

ImageHeaderAnswer found(const ImageHeader& header) { return ImageHeaderAnswer::found(header); }

// The frame header found before the walk stopped, or the reason there is none.
ImageHeaderAnswer frameAnswer(const std::optional<ImageHeader>& frame, const char* reason) {
  return frame ? found(*frame) : refusal(reason);
}

// Walks the marker segments from SOI to the first scan, as the decoder reads them, reading only
// each segment's length (and the frame header): an EXIF thumbnail's own frame header is skipped
// with its segment. The first scan tells whether the picture is decoded in one pass: a progressive
// frame never is, a sequential one when the scan holds every component. A file that ends first, or
// a segment longer than the bytes left, stops the decoder before it holds anything, and the frame
// header alone answers.
ImageHeaderAnswer jpegHeader(Walk& walk) {
  std::optional<ImageHeader> frame;
  bool progressive = false;
  std::uint32_t components = 0;
  std::uint64_t coefficients = 0;
  std::uint64_t pos = 2;
  for (;;) {
    const JpegStep step = nextJpegSegment(walk, pos);
    switch (step.kind) {
      case JpegStep::Kind::cutShort: return frameAnswer(frame, "its JPEG is cut short before its frame header");
      case JpegStep::Kind::imageEnds: return frameAnswer(frame, "the JPEG ends without a frame header");
      case JpegStep::Kind::broken: return frameAnswer(frame, "a JPEG segment before its frame header is broken");
      case JpegStep::Kind::segment: break;
    }
    if (step.marker == 0xDA) {
      if (!frame) return refusal("the JPEG's first scan comes before any frame header");
      if (progressive || (step.payloadBytes >= 1 && walk.byte(step.payload) < components)) {
        frame->coefficientBytes = coefficients;
        frame->coding = Coding::jpegWhole;
      }
      return found(*frame);
    }
    if (isStartOfFrame(step.marker) && !frame) {
      if (step.payloadBytes < 6) return refusal("its JPEG frame header is too short");
      // The segment from its length field, where the frame header's offsets count from.
      const std::string_view segment = walk.at(step.payload - 2, static_cast<std::size_t>(step.payloadBytes + 2));
      components = byteAt(segment, 7);
      // Grey stays one channel, CMYK is counted as the decoder's four inks, any other colour as
      // three; always at eight bits.
      frame = ImageHeader{.format = ImageFormat::jpeg,
                          .width = be16(segment, 5),
                          .height = be16(segment, 3),
                          .channels = components == 1 ? 1u : components == 4 ? 4u : 3u,
                          .bitsPerChannel = 8,
                          .coding = Coding::jpegOnePass};
      progressive = isProgressive(step.marker);
      walk.sought = "first scan after its JPEG frame header";
      coefficients = wholeImageCoefficientBytes(segment, frame->width, frame->height, components);
    }
  }
}

// A transparency chunk before the image data: the decoder then adds an alpha channel to a colour
// or palette picture. Each chunk is length, type, data and checksum, and only its length and type
// are read; the first follows the header chunk. A chunk that runs past the file's end ends the
// search, as it ends the decoder's.
bool pngHasTransparency(Walk& walk) {
  for (std::uint64_t pos = 8 + 8 + 13 + 4;;) {
    const ChunkStep chunk = nextPngChunk(walk, pos);
    if (chunk.kind == ChunkStep::Kind::fileEnds) return false;
    if (chunk.is("tRNS")) return true;
    if (chunk.is("IDAT") || chunk.is("IEND") || chunk.kind == ChunkStep::Kind::runsPast) return false;
  }
}

ImageHeaderAnswer pngHeader(Walk& walk) {
  if (!walk.within(0, 8 + 8 + 13)) return refusal("its PNG header is cut short");
  const std::string_view b = walk.at(0, 8 + 8 + 13);
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return refusal("its PNG header is broken");
  const std::uint32_t width = be32(b, 16), height = be32(b, 20);
  // PNG limits both sides to 2^31 - 1; larger values mark a broken header.
  if (width > 0x7fffffffU || height > 0x7fffffffU) return refusal("its PNG header is broken");
  walk.sought = "image data after its PNG header";
  const std::uint32_t depth = byteAt(b, 24);
  const std::uint32_t colourType = byteAt(b, 25);
  // Grey with alpha is counted as the decoder's widest form of it, four channels.
  const std::uint32_t channels = colourType == 0                      ? 1
                                 : colourType == 4 || colourType == 6 ? 4
                                 : pngHasTransparency(walk)           ? 4
                                                                      : 3;
  return found(ImageHeader{.format = ImageFormat::png,
                           .width = width,
                           .height = height,
                           .channels = channels,
                           .bitsPerChannel = depth == 16 ? 16u : 8u});
}

// An extended header's picture chunk, found by walking the chunks after it (ICC profile, alpha),
// reading only their headers: whether it is lossless, and whether an alpha chunk came before it.
// None when the walk ends before it, at a chunk longer than the bytes left.
std::optional<Coding> extendedCoding(Walk& walk) {
  bool alpha = false;
  for (std::uint64_t pos = 12 + 8 + 10;;) {
    const ChunkStep chunk = nextWebpChunk(walk, pos);
    if (chunk.kind == ChunkStep::Kind::fileEnds) return std::nullopt;
    if (chunk.is("VP8L")) return Coding::webpLossless;
    if (chunk.is("VP8 ")) return alpha ? Coding::webpLossyAlpha : Coding::webpLossy;
    if (chunk.is("ALPH")) alpha = true;
    if (chunk.kind == ChunkStep::Kind::runsPast) return std::nullopt;
  }
}

// The first chunk's header: a plain lossy or lossless picture, or the extended header before them.
// A first chunk longer than the file is cut short; its length is checked against the file's size,
// never against the bytes read (a lossless picture's chunk is its whole bitstream).
ImageHeaderAnswer webpHeader(Walk& walk) {
  if (!walk.within(0, 30)) return refusal("its WebP header is cut short");
  const std::string_view b = walk.at(0, 30);
  if (le32(b, 16) > walk.size() - 20) return refusal("its first WebP chunk runs past the end of the file");
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    const bool keyFrame = (byteAt(b, 20) & 1) == 0;
    if (!keyFrame || byteAt(b, 23) != 0x9d || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2a) {
      return refusal("its lossy WebP header is broken");
    }
    return found(ImageHeader{.format = ImageFormat::webp,
                             .width = le16(b, 26) & 0x3fff,
                             .height = le16(b, 28) & 0x3fff,
                             .coding = Coding::webpLossy});
  }
  if (chunk == "VP8L") {
    if (byteAt(b, 20) != 0x2f) return refusal("its lossless WebP header is broken");
    const std::uint32_t packed = le32(b, 21);
    return found(ImageHeader{.format = ImageFormat::webp,
                             .width = (packed & 0x3fff) + 1,
                             .height = ((packed >> 14) & 0x3fff) + 1,
                             .channels = (packed >> 28) & 1 ? 4u : 3u,
                             .coding = Coding::webpLossless});
  }
  if (chunk == "VP8X") {
    // An animation's frames are refused by every decoder, so its size is no answer either.
    if (byteAt(b, 20) & 0x02) return refusal("it is an animated WebP");
    const std::uint32_t width = le24(b, 24) + 1, height = le24(b, 27) + 1;
    const std::uint32_t channels = byteAt(b, 20) & 0x10 ? 4u : 3u;
    walk.sought = "picture chunk after its WebP header";
    const std::optional<Coding> coding = extendedCoding(walk);
    if (!coding) return refusal("its WebP picture chunk is missing or cut short");
    return found(ImageHeader{
        .format = ImageFormat::webp, .width = width, .height = height, .channels = channels, .coding = *coding});
  }
  return refusal("its first WebP chunk is no picture");
}

}  // namespace

ImageHeaderAnswer answerImageHeader(headread::HeadSource& source) {
  try {
    Walk walk(source);
    const std::string_view head = walk.at(0, static_cast<std::size_t>(std::min<std::uint64_t>(walk.size(), 12)));
    const std::optional<ImageFormat> format = imageFormatOf(head);
    if (!format) return refusal("it is not a JPEG, PNG or WebP file");
    switch (*format) {
      case ImageFormat::jpeg: return jpegHeader(walk);
      case ImageFormat::png: return pngHeader(walk);
      case ImageFormat::webp: return webpHeader(walk);
    }
    return refusal("it is not a JPEG, PNG or WebP file");
  } catch (const WalkEnd& end) {
    return end.answer;
  }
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
  // Every picture is handed over at a byte a channel; a 16-bit PNG is scaled row by row as it is
  // read, never held at its stored depth.
  const std::uint64_t perPixel = header.channels + workingBytesPerPixel(header.coding);
  const std::uint64_t by = std::max<std::uint32_t>(reduction, 1);
  const std::uint64_t width = (header.width + by - 1) / by, height = (header.height + by - 1) / by;
  return addBytes(pictureBytes(width, height, perPixel), header.coefficientBytes);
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
