#include "app/platform/image/image_decode.h"

#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"
#include "app/platform/image/exif_orientation.h"
#include "app/platform/image/heif_planes.h"
#include "app/platform/image/image_format.h"
#include "app/platform/image/image_size.h"
#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/decode_peak.h"
#include "platform/image-decode/image_codecs.h"
#include "platform/image-decode/image_chunks.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/refusal_reasons.h"
#include "platform/image-decode/reserved_read.h"

namespace nimbrel::image {

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void unreadable() {
  throw ImageDecodeError(ImageDecodeError::Kind::unreadable, "Could not decode the image data.");
}

// Unreadable for a reason the user is told (none known: the bare words above).
[[noreturn]] void unreadable(std::string_view reason) {
  if (reason.empty()) unreadable();
  ImageDecodeError refused(ImageDecodeError::Kind::unreadable,
                           "The image is not one the app reads: " + std::string(reason) + ".");
  refused.reason = reason;
  throw refused;
}

std::string_view textOf(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The decoder's header reader over the file's first bytes (all of them when `fileBytes` is their
// count): the header, none when it needs more than the head (`neededBytes`: the file's first bytes
// in all), or unreadable with its reason.
std::optional<imagedecode::ImageHeader> answeredHeader(headread::HeadSource& source, std::uint64_t& neededBytes) {
  imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(source);
  switch (answer.kind) {
    case imagedecode::ImageHeaderAnswer::Kind::value: return answer.value;
    case imagedecode::ImageHeaderAnswer::Kind::needMore: neededBytes = answer.neededBytes; return std::nullopt;
    case imagedecode::ImageHeaderAnswer::Kind::refused: break;
  }
  unreadable(answer.reason);
}

// The image a decode makes of the decoder's picture: RGBA for a straight decode, the picture's own
// channels for an oriented one (grey stays grey, an upright picture is turned as it is copied).
enum class Made { rgba, sameChannels };

std::uint64_t madeBytes(const imagedecode::ImageHeader& header, Made made) {
  return imagedecode::pictureBytes(header.width, header.height, made == Made::rgba ? 4 : header.channels);
}

// What the file's header says of its picture: the decoder's header for JPEG, PNG and WebP, the
// planes its boxes list for HEIF (heif_planes.h).
struct Stored {
  ImageSize size{};
  std::optional<imagedecode::ImageHeader> header{};
  std::optional<std::uint32_t> heifPlanes{};
  std::uint32_t heifBits = 0;
};

// The picture's header read through `source` (a whole file, open or in memory, or a file's first
// bytes and its size), where the header reader's walk asks: none when the source holds too few of
// the file's bytes to answer as the whole file would (`neededBytes`, the file's first bytes it needs
// in all). Bytes of no format the app reads, a header it cannot read, and a picture without pixels
// are unreadable.
std::optional<Stored> storedFrom(headread::HeadSource& source, std::uint64_t& neededBytes) {
  std::array<char, 16> signature{};
  const std::uint64_t held = source.heldBytes();
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>({signature.size(), held, source.fileBytes()}));
  if (source.read(0, std::span(signature.data(), count)) != count) unreadable();
  const std::optional<ImageFormat> format =
      imageFormatOf(Bytes(reinterpret_cast<const std::uint8_t*>(signature.data()), count));
  if (!format) {
    // Too few bytes to tell the signature from the file's.
    if (count < signature.size() && held < source.fileBytes()) {
      neededBytes = std::min<std::uint64_t>(signature.size(), source.fileBytes());
      return std::nullopt;
    }
    unreadable();
  }
  Stored stored;
  if (*format == ImageFormat::heif) {
    const headread::HeadAnswer<HeifBoxes> boxes = readHeifBoxes(source);
    if (boxes.kind == headread::HeadAnswer<HeifBoxes>::Kind::needMore) {
      neededBytes = boxes.neededBytes;
      return std::nullopt;
    }
    if (boxes.kind != headread::HeadAnswer<HeifBoxes>::Kind::value) unreadable(boxes.reason);
    stored.size = ImageSize{boxes.value.width, boxes.value.height};
    stored.heifPlanes = boxes.value.planeQuarterBytes;
    stored.heifBits = boxes.value.bitsPerSample;
  } else {
    stored.header = answeredHeader(source, neededBytes);
    if (!stored.header) return std::nullopt;
    stored.size = ImageSize{stored.header->width, stored.header->height};
  }
  if (stored.size.width == 0 || stored.size.height == 0) unreadable();
  return stored;
}

// The same for a whole file in memory.
Stored storedOf(Bytes bytes) {
  headread::MemoryHeadSource source(textOf(bytes));
  std::uint64_t neededBytes = 0;
  const std::optional<Stored> stored = storedFrom(source, neededBytes);
  if (!stored) unreadable();
  return *stored;
}

// What a decode holds at its peak, from the header alone: the file's bytes it holds in memory,
// alive through the decode and the copy (none for a PNG decoded from its file), and the road's
// peak by the rule both programs count by (decode_peak.h): the codec's picture and working memory,
// then, the codec done, its picture and the app's 8-bit image made of it. An upright picture is
// turned as it is copied into that image, so orientation adds no copy. A HEIF file is weighed on
// its planes' chroma and depth (heif_planes.h).
std::uint64_t decodePeakBytes(const Stored& stored, std::uint64_t fileBytes, Made made) {
  if (stored.header) {
    return imagedecode::addBytes(fileBytes,
                                 imagedecode::roadPeakBytes(*stored.header, 1, 0, madeBytes(*stored.header, made)));
  }
  const auto width = static_cast<std::uint64_t>(stored.size.width), height = static_cast<std::uint64_t>(stored.size.height);
  const std::uint64_t quarters = imagedecode::pictureBytes(width, height, heifDecodeQuarterBytes(stored.heifPlanes));
  const std::uint64_t decode = quarters == std::numeric_limits<std::uint64_t>::max() ? quarters : quarters / 4;
  return imagedecode::addBytes(decode, fileBytes);
}

[[noreturn]] void tooLarge(const Stored& stored, std::uint64_t needed, std::uint64_t limit) {
  const ImageSize& size = stored.size;
  // HEIF has no header of the shared decoder: its size and the depth its boxes list, which decides
  // whether a picture of that size fits (a 200-megapixel one does at 8 bits, not at 10).
  const std::string depth = stored.heifBits > 0 ? " at " + std::to_string(stored.heifBits) + " bits" : "";
  const std::string description =
      stored.header ? overBudgetDescription(*stored.header, needed, limit)
                    : "larger than the app decodes: " + std::to_string(size.width) + " x " +
                          std::to_string(size.height) + " pixels" + depth + ", which take " +
                          imagedecode::readableBytes(needed) + " to decode, more than the " +
                          imagedecode::readableBytes(limit) + " it decodes an image in.";
  ImageDecodeError error(ImageDecodeError::Kind::tooLarge, "The image is " + description);
  error.width = size.width;
  error.height = size.height;
  error.bitsPerSample = stored.header ? stored.header->bitsPerChannel : stored.heifBits;
  error.limitBytes = limit;
  throw error;
}

void checkPixelCount(const ImageSize& size, const DecodeLimits& limits) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  if (pixels > limits.maximumPixelCount) {
    // Said after its reader's words ("larger than the scene needs: the image has ..."), hence the
    // small letter.
    throw ImageDecodeError(ImageDecodeError::Kind::tooLarge,
                           "the image has " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                               " pixels, more than the limit of " + std::to_string(limits.maximumPixelCount) +
                               " pixels.");
  }
}

// What the decode of a file of `fileBytes` bytes holds at its peak, refused as the decode refuses
// it: over the caller's pixel count or `limits.maximumBytes`.
std::uint64_t weighedDecode(const Stored& stored, std::uint64_t fileBytes, const DecodeLimits& limits, Made made) {
  checkPixelCount(stored.size, limits);
  const std::uint64_t needed = decodePeakBytes(stored, fileBytes, made);
  if (needed > limits.maximumBytes) tooLarge(stored, needed, limits.maximumBytes);
  return needed;
}

std::uint64_t weighedDecode(Bytes bytes, const DecodeLimits& limits, Made made) {
  return weighedDecode(storedOf(bytes), bytes.size(), limits, made);
}

[[noreturn]] void refused(imagedecode::DecodeBudget::Refusal refusal, std::uint64_t needed, std::uint64_t budget) {
  if (refusal == imagedecode::DecodeBudget::Refusal::stopped) {
    throw ImageDecodeError(ImageDecodeError::Kind::stopped, "The decode was stopped.");
  }
  ImageDecodeError error(ImageDecodeError::Kind::tooLarge,
                         "The image is larger than the app decodes: it takes " + imagedecode::readableBytes(needed) +
                             " to decode, more than the " + imagedecode::readableBytes(budget) +
                             " it decodes an image in.");
  error.limitBytes = budget;
  throw error;
}

imagedecode::DecodeBudget::Reservation reserveBytes(std::uint64_t needed, const DecodeLimits& limits) {
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  imagedecode::DecodeBudget::Reserved reserved = budget.reserve(needed, limits.stopRequested);
  if (reserved.refusal != imagedecode::DecodeBudget::Refusal::none) {
    refused(reserved.refusal, needed, budget.capacity());
  }
  return std::move(reserved.reservation);
}

// The stored size from the header, checked against the budget (and the caller's pixel count)
// before anything is decoded, and the bytes its decode holds at its peak reserved from the
// process's budget: a decode that fits waits while others hold what it needs. JPEG, PNG and WebP
// are read by the decoder's own probe.
imagedecode::DecodeBudget::Reservation reserveDecode(Bytes bytes, const DecodeLimits& limits, Made made) {
  return reserveBytes(weighedDecode(bytes, limits, made), limits);
}

bool isHeif(Bytes bytes) { return imageFormatOf(bytes) == ImageFormat::heif; }

// What is wrong with a HEIF file libheif does not decode: cut short where a box runs past its end
// (its coded data, whose boxes the header's walk does not read), else damaged.
[[noreturn]] void undecodedHeif(Bytes bytes) {
  const std::optional<std::string> cut = heifCutShortReason(bytes);
  unreadable(cut ? std::string_view(*cut) : imagedecode::kDamagedDataReason);
}

// HEIF: libheif applies the container's transforms (rotation, mirroring, crop) unless told not
// to; an EXIF orientation inside a HEIF file is never applied on top of them.
cv::Mat decodeHeif(Bytes bytes, bool applyTransforms) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                       heif_context_free);
  if (!context) unreadable();
  if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                 nullptr)
          .code != heif_error_Ok) {
    undecodedHeif(bytes);
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
    undecodedHeif(bytes);
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
      rawHandle, heif_image_handle_release);
  bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
      heif_decoding_options_alloc(), heif_decoding_options_free);
  options->ignore_transformations = applyTransforms ? 0 : 1;
  heif_image* rawImage = nullptr;
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get())
          .code != heif_error_Ok) {
    undecodedHeif(bytes);
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> decoded(rawImage,
                                                                      heif_image_release);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (!plane || width <= 0 || height <= 0) unreadable();
  int channels = alpha ? 4 : 3;
  // Wrap libheif's rows, then copy them out as RGB(A) in OpenCV's BGR(A) order.
  cv::Mat rows(height, width, CV_8UC(channels), const_cast<std::uint8_t*>(plane),
               static_cast<std::size_t>(stride));
  cv::Mat bgr;
  cv::cvtColor(rows, bgr, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
  return bgr;
}

// JPEG, PNG and WebP through the decoder both programs share, at their stored size.
cv::Mat pictureOf(imagedecode::DecodedPicture& decoded) {
  switch (decoded.failure) {
    case imagedecode::DecodeFailure::none: return std::move(decoded.picture);
    case imagedecode::DecodeFailure::damaged: unreadable(imagedecode::kDamagedDataReason);
    case imagedecode::DecodeFailure::tooManyScans:
      throw ImageDecodeError(ImageDecodeError::Kind::tooManyScans,
                             "The image " + imagedecode::tooManyScansText(decoded) + ", more than the app decodes.");
    case imagedecode::DecodeFailure::stopped:
      throw ImageDecodeError(ImageDecodeError::Kind::stopped, "The decode was stopped.");
  }
  unreadable();
}

cv::Mat decodeShared(Bytes bytes, const DecodeLimits& limits) {
  const std::optional<imagedecode::ImageHeader> header = storedOf(bytes).header;
  if (!header) unreadable();
  imagedecode::DecodedPicture decoded = imagedecode::decodePicture(textOf(bytes), *header, {.stopRequested = limits.stopRequested});
  return pictureOf(decoded);
}

// The decoded picture at a byte a channel, with the bytes reserved for its decode, which it holds
// until the caller's image is made of it.
struct Decoded {
  cv::Mat mat{};
  imagedecode::DecodeBudget::Reservation reservation{};
};

// Each format goes to its own codec, chosen by the signature the header was read by: no other
// reader of the system's libraries ever sees the bytes.
// `reserved`: what the caller reserved for the decode before it read the file; reserved here when
// empty. Bytes that weigh more than the caller reserved are not the picture it weighed (a file
// changed between its header's walk and its read): unreadable.
Decoded decodeMat(Bytes bytes, const DecodeLimits& limits, bool applyHeifTransforms,
                  imagedecode::DecodeBudget::Reservation reserved = {}) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) unreadable();
  const std::optional<ImageFormat> format = imageFormatOf(bytes);
  if (!format) unreadable();
  const Made made = applyHeifTransforms ? Made::sameChannels : Made::rgba;
  if (reserved && weighedDecode(bytes, limits, made) > reserved.bytes()) unreadable();
  Decoded decoded{.reservation = reserved ? std::move(reserved) : reserveDecode(bytes, limits, made)};
  try {
    cv::Mat mat = *format == ImageFormat::heif ? decodeHeif(bytes, applyHeifTransforms) : decodeShared(bytes, limits);
    // A 16-bit PNG comes from the shared decoder already at a byte a channel.
    if (mat.empty() || mat.depth() != CV_8U) unreadable();
    decoded.mat = std::move(mat);
    return decoded;
  } catch (const cv::Exception&) {
    unreadable();
  }
}

Image imageFromMat(const cv::Mat& mat, int channels) {
  Image image = makeImage(mat.cols, mat.rows, channels);
  cv::Mat target(mat.rows, mat.cols, CV_8UC(channels), image.pixels.data());
  int code = -1;
  switch (mat.channels() * 10 + channels) {
    case 11: mat.copyTo(target); return image;
    case 13: code = cv::COLOR_GRAY2RGB; break;
    case 14: code = cv::COLOR_GRAY2RGBA; break;
    case 33: code = cv::COLOR_BGR2RGB; break;
    case 34: code = cv::COLOR_BGR2RGBA; break;
    case 44: code = cv::COLOR_BGRA2RGBA; break;
    case 24: {  // grey with alpha
      std::vector<cv::Mat> planes;
      cv::split(mat, planes);
      cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, target);
      return image;
    }
    default: unreadable();
  }
  cv::cvtColor(mat, target, code);
  return image;
}

// BGR(A) turned into RGB(A) where it lies: OpenCV's conversion copies a picture it is asked to
// convert into itself.
void swapRedAndBlue(cv::Mat& mat) {
  const int channels = mat.channels();
  if (channels < 3) return;
  for (int y = 0; y < mat.rows; ++y) {
    std::uint8_t* p = mat.ptr<std::uint8_t>(y);
    for (int x = 0; x < mat.cols; ++x, p += channels) std::swap(p[0], p[2]);
  }
}

// EXIF orientation 1 ... 8 applied as the picture is copied into the image: grey, RGB or RGBA as
// decoded (grey with alpha as RGBA). The decoded picture and the image are all that is held.
Image uprightImage(cv::Mat mat, int orientation) {
  if (mat.channels() == 2) {
    cv::Mat rgba;
    cv::Mat planes[2];
    cv::split(mat, planes);
    cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, rgba);
    mat = rgba;
  } else {
    swapRedAndBlue(mat);
  }
  const int channels = mat.channels();
  if (channels != 1 && channels != 3 && channels != 4) unreadable();
  const bool turned = orientation >= 5 && orientation <= 8;
  Image image = makeImage(turned ? mat.rows : mat.cols, turned ? mat.cols : mat.rows, channels);
  cv::Mat target(image.height, image.width, CV_8UC(channels), image.pixels.data());
  switch (orientation) {
    case 2: cv::flip(mat, target, 1); break;
    case 3: cv::flip(mat, target, -1); break;
    case 4: cv::flip(mat, target, 0); break;
    case 5: cv::transpose(mat, target); break;
    case 6: cv::rotate(mat, target, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
      // Flipping works where the rows lie.
      cv::transpose(mat, target);
      cv::flip(target, target, -1);
      break;
    case 8: cv::rotate(mat, target, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: mat.copyTo(target); break;
  }
  // The image's rows were written where they lie, never reallocated.
  if (target.data != image.pixels.data()) unreadable();
  return image;
}

// What a decode making `made` holds but the file's own bytes, weighed from the file's first bytes
// (weighImageHead's answer for a straight decode).
// An image file opened for its decode: a regular file only (a FIFO would hold the read for ever,
// and is refused as what it is, never waited on), its size taken at the open, an empty one refused
// as empty. The descriptor is closed with it.
struct OpenImage {
  int fd = -1;
  std::uint64_t size = 0;
  OpenImage() = default;
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
  ~OpenImage() {
    if (fd >= 0) ::close(fd);
  }
};

void openImage(const std::filesystem::path& file, OpenImage& open) {
  try {
    open.fd = base::openRegularFileForReading(file);
  } catch (const std::system_error&) {
    unreadable(notAFileReason(file));
  }
  struct stat status {};
  if (::fstat(open.fd, &status) != 0) unreadable();
  open.size = static_cast<std::uint64_t>(status.st_size);
  if (open.size == 0) unreadable(imagedecode::kEmptyFileReason);
}

// Whether the file's first bytes are a PNG's signature: such a file is decoded from the file.
bool isPngFile(const OpenImage& open) {
  std::array<char, 16> head{};
  headread::FileHeadSource source(open.fd, open.size);
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), open.size));
  if (source.read(0, std::span(head.data(), count)) != count) return false;
  return imageFormatOf(Bytes(reinterpret_cast<const std::uint8_t*>(head.data()), count)) == ImageFormat::png;
}

// A PNG decoded from its file as libpng reads it (imagedecode::decodePngFrom): its decode is
// weighed and reserved without the file's bytes, which it never holds, so a file of any size
// whose picture fits is taken. A file cut short while it is read is damage.
Decoded decodePngFile(headread::HeadSource& source, const DecodeLimits& limits, Made made) {
  std::uint64_t neededBytes = 0;
  const std::optional<Stored> stored = storedFrom(source, neededBytes);
  if (!stored || !stored->header) unreadable();
  const std::optional<imagedecode::ImageHeader>& header = stored->header;
  Decoded decoded{.reservation = reserveBytes(weighedDecode(*stored, 0, limits, made), limits)};
  try {
    imagedecode::DecodedPicture picture = imagedecode::decodePngFrom(source, *header, {.stopRequested = limits.stopRequested});
    decoded.mat = pictureOf(picture);
  } catch (const cv::Exception&) {
    unreadable();
  }
  if (decoded.mat.empty() || decoded.mat.depth() != CV_8U) unreadable();
  return decoded;
}

// The orientation of a PNG read from its file: its eXIf chunk, looked for among the chunks before
// its image data as the orientation reader looks for it in a file in memory, and read alone.
int pngFileOrientation(headread::HeadSource& source) {
  // The chunk headers read where they lie, no more of them than a header read takes.
  imagedecode::ChunkBytesInSource headers{source};
  for (std::uint64_t at = 8; headers.readBytes < headread::kMostHeadReadBytes;) {
    const imagedecode::ChunkStep chunk = imagedecode::nextPngChunk(headers, at);
    if (chunk.kind != imagedecode::ChunkStep::Kind::chunk || chunk.is("IDAT") || chunk.is("IEND")) return 1;
    if (chunk.is("eXIf")) {
      if (chunk.payloadBytes > headread::kMostHeadReadBytes - headers.readBytes) return 1;
      // The signature and the chunk alone: a PNG the orientation reader reads as the whole file.
      std::vector<std::uint8_t> alone(8 + static_cast<std::size_t>(chunk.wholeBytes));
      std::copy_n("\x89PNG\r\n\x1a\n", 8, alone.begin());
      const std::span<char> into(reinterpret_cast<char*>(alone.data()) + 8, alone.size() - 8);
      if (source.read(chunk.at, into) != into.size()) return 1;
      return exifOrientation(alone);
    }
  }
  return 1;
}

// The codecs take the length of their input as an int.
constexpr std::uint64_t kLargestImageFile = std::numeric_limits<int>::max();

// An image file whole, as large as it was at the open, with what its decode holds reserved before
// its bytes past the head are read (platform/image-decode/reserved_read.h): no larger than the
// codecs take, and refused with its path when it ends before that size (another program cutting
// it short), never decoded from the bytes that were there.
imagedecode::ReservedFile readImageFile(const std::filesystem::path& file, const OpenImage& open,
                                        const DecodeLimits& limits, Made made) {
  const std::uint64_t size = open.size;
  if (size > kLargestImageFile) {
    throw ImageDecodeError(ImageDecodeError::Kind::unreadable,
                           file.string() + ": the file is " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(kLargestImageFile) + " bytes an image may hold");
  }
  // The header's walk and the whole read alike: a file cut short is named as the decode names it,
  // whichever finds it.
  headread::FileHeadSource source(open.fd, size, [&](std::uint64_t offset, std::size_t, headread::FileRead read) {
    if (read.error != 0) unreadable();
    const std::string reason = "the file was cut short while it was read (" + std::to_string(offset + read.count) +
                               " of " + std::to_string(size) + " bytes)";
    ImageDecodeError cut(ImageDecodeError::Kind::unreadable, file.string() + ": " + reason);
    cut.reason = reason;
    throw cut;
  });
  const auto readAt = [&](std::uint64_t offset, std::span<char> into) { source.read(offset, into); };
  // Weighed on the header the walk finds in the file, wherever it lies, before the file is read.
  const auto weigh = [&](headread::HeadSource& walked) -> std::uint64_t {
    std::uint64_t neededBytes = 0;
    const std::optional<Stored> stored = storedFrom(walked, neededBytes);
    if (!stored) unreadable();
    return weighedDecode(*stored, size, limits, made);
  };
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  imagedecode::ReservedFile read = imagedecode::readWithinBudget(budget, source, readAt, weigh, limits.stopRequested);
  if (read.refusal != imagedecode::DecodeBudget::Refusal::none) refused(read.refusal, read.neededBytes, budget.capacity());
  return read;
}

Bytes bytesOf(const std::string& bytes) { return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}; }

// A picture over the budget and a JPEG of too many scans are refused by the file's name; the
// unreadable keep the words the app shows for any bytes.
template <typename Decode>
Image namingFile(const std::filesystem::path& file, Decode decode) {
  try {
    return decode();
  } catch (ImageDecodeError& error) {
    if (error.kind() != ImageDecodeError::Kind::tooLarge && error.kind() != ImageDecodeError::Kind::tooManyScans) {
      throw;
    }
    ImageDecodeError named(error.kind(), file.string() + ": " + error.what());
    named.width = error.width;
    named.height = error.height;
    named.bitsPerSample = error.bitsPerSample;
    named.limitBytes = error.limitBytes;
    throw named;
  }
}

}  // namespace

Image decodeImageStraight(Bytes bytes, const DecodeLimits& limits) {
  const Decoded decoded = decodeMat(bytes, limits, false);
  return imageFromMat(decoded.mat, 4);
}

Image decodeImageStraight(Bytes bytes, imagedecode::DecodeBudget::Reservation reserved, const DecodeLimits& limits) {
  if (!reserved) unreadable();
  const Decoded decoded = decodeMat(bytes, limits, false, std::move(reserved));
  return imageFromMat(decoded.mat, 4);
}

Image decodeImageStraight(const std::filesystem::path& file, const DecodeLimits& limits) {
  return namingFile(file, [&] {
    OpenImage open;
    openImage(file, open);
    if (isPngFile(open)) {
      headread::FileHeadSource source(open.fd, open.size);
      const Decoded decoded = decodePngFile(source, limits, Made::rgba);
      return imageFromMat(decoded.mat, 4);
    }
    imagedecode::ReservedFile read = readImageFile(file, open, limits, Made::rgba);
    const Decoded decoded = decodeMat(bytesOf(read.bytes), limits, false, std::move(read.reservation));
    return imageFromMat(decoded.mat, 4);
  });
}

HeadWeightAnswer weighImageHead(headread::HeadSource& file, const DecodeLimits& limits, std::exception_ptr* error) {
  try {
    std::uint64_t neededBytes = 0;
    const std::optional<Stored> stored = storedFrom(file, neededBytes);
    if (!stored) return HeadWeightAnswer::needs(neededBytes);
    // The file's own bytes are the caller's to count: a packed file's reader knows its entry's size.
    return HeadWeightAnswer::found({.size = stored->size, .decodeBytes = weighedDecode(*stored, 0, limits, Made::rgba)});
  } catch (const ImageDecodeError& refused) {
    if (error) *error = std::current_exception();
    return HeadWeightAnswer::refusal(refused.what());
  }
}

std::uint64_t straightDecodeBytes(Bytes bytes, const DecodeLimits& limits) {
  headread::MemoryHeadSource whole(textOf(bytes));
  std::exception_ptr error;
  const HeadWeightAnswer weight = weighImageHead(whole, limits, &error);
  if (error) std::rethrow_exception(error);
  return weight.value.decodeBytes;
}

ImageSize storedImageSize(Bytes bytes) {
  const Stored stored = storedOf(bytes);
  if (!stored.header) return stored.size;
  const std::optional<imagedecode::ImageHeader>& header = stored.header;
  // Refused as the size readers refuse it, by the same count.
  const std::uint64_t needed = imagedecode::storedSizeDecodeBytes(*header, bytes.size());
  if (needed > imagedecode::kDecodeBudgetBytes) {
    throw ImageDecodeError(ImageDecodeError::Kind::tooLarge,
                           "The image is " + overBudgetDescription(*header, needed, imagedecode::kDecodeBudgetBytes));
  }
  return ImageSize{header->width, header->height};
}

Image decodeImageOriented(Bytes bytes, const DecodeLimits& limits) {
  Decoded decoded = decodeMat(bytes, limits, true);
  return uprightImage(std::move(decoded.mat), isHeif(bytes) ? 1 : exifOrientation(bytes));
}

Image decodeImageOriented(const std::filesystem::path& file, const DecodeLimits& limits) {
  return namingFile(file, [&] {
    OpenImage open;
    openImage(file, open);
    if (isPngFile(open)) {
      headread::FileHeadSource source(open.fd, open.size);
      Decoded decoded = decodePngFile(source, limits, Made::sameChannels);
      return uprightImage(std::move(decoded.mat), pngFileOrientation(source));
    }
    imagedecode::ReservedFile read = readImageFile(file, open, limits, Made::sameChannels);
    const Bytes bytes = bytesOf(read.bytes);
    Decoded decoded = decodeMat(bytes, limits, true, std::move(read.reservation));
    return uprightImage(std::move(decoded.mat), isHeif(bytes) ? 1 : exifOrientation(bytes));
  });
}

}  // namespace nimbrel::image
