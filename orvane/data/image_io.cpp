#include "orvane/data/image_io.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/core/out_of_memory.h"
#include "orvane/data/dataset_file.h"
#include "orvane/protocol/format.h"
#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/decode_peak.h"
#include "platform/image-decode/image_codecs.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/refusal_reasons.h"
#include "platform/image-decode/reserved_read.h"

namespace orvane {
namespace {

using imagedecode::ImageHeader;

std::string pathText(const std::filesystem::path& path) { return messageText(path); }

// A picture the trainer does not decode, with the reason the app gives for it: "Failed to decode
// image PATH: the JPEG has no frame header".
FileError notDecoded(const std::filesystem::path& path, std::string_view reason) {
  return FileError("Failed to decode image " + pathText(path) + ": " + std::string(reason));
}

constexpr std::string_view kNoKnownFormat = "it is not a JPEG, PNG or WebP file";
// The words the app gives the same file.
constexpr std::string_view kDamaged = imagedecode::kDamagedDataReason;

// An empty image file is refused as empty, not as bytes of no format.
void refuseEmpty(const std::filesystem::path& path, const DatasetFile& file) {
  if (file.size() == 0) throw notDecoded(path, imagedecode::kEmptyFileReason);
}

// The picture the header declares, read from the file (or its bytes in memory) where the header
// reader's walk asks; bytes of no format the trainer takes are no image.
ImageHeader knownHeader(const std::filesystem::path& path, headread::HeadSource& source) {
  const imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(source);
  if (answer.kind != imagedecode::ImageHeaderAnswer::Kind::value) {
    throw notDecoded(path, answer.reason.empty() ? kNoKnownFormat : std::string_view(answer.reason));
  }
  return answer.value;
}

// Refused before anything is decoded when a decode would hold more than the budget, naming the
// count that failed: the file's bytes, when the decode holds them and they alone are over it, or
// the picture's pixels, channels and depth.
void checkBudget(const std::filesystem::path& path, const ImageHeader& header, uint64_t heldFileBytes,
                 uint64_t needed) {
  if (needed <= imagedecode::kDecodeBudgetBytes) return;
  if (heldFileBytes > imagedecode::kDecodeBudgetBytes) {
    throw FileError("Image " + pathText(path) + " is " + std::to_string(heldFileBytes) + " bytes, more than the " +
                    imagedecode::readableBytes(imagedecode::kDecodeBudgetBytes) +
                    " the trainer decodes an image in");
  }
  throw FileError("Image " + pathText(path) + " declares " + imagedecode::overBudgetText(header, needed) +
                  " the trainer decodes an image in");
}

// Any decoded depth as 8 bits per channel.
cv::Mat toEightBit(const cv::Mat& decoded) {
  if (decoded.depth() == CV_8U) return decoded;
  cv::Mat out;
  switch (decoded.depth()) {
    case CV_16U: decoded.convertTo(out, CV_8U, 1.0 / 257.0); break;
    case CV_16S: decoded.convertTo(out, CV_8U, 1.0 / 128.0); break;
    case CV_32F:
    case CV_64F: decoded.convertTo(out, CV_8U, 255.0); break;
    default: decoded.convertTo(out, CV_8U); break;
  }
  return out;
}

int interpolationFor(int fromW, int fromH, int toW, int toH) {
  // Area averaging when shrinking keeps fine texture from aliasing; bilinear when enlarging.
  return (toW <= fromW && toH <= fromH) ? cv::INTER_AREA : cv::INTER_LINEAR;
}

// c = (c * a + 127) / 255 for the colour channels of a picture whose last channel is alpha.
void premultiplyColours(cv::Mat& picture) {
  const int channels = picture.channels();
  for (int y = 0; y < picture.rows; ++y) {
    uint8_t* p = picture.ptr<uint8_t>(y);
    for (int x = 0; x < picture.cols; ++x, p += channels) {
      const unsigned a = p[channels - 1];
      for (int c = 0; c < channels - 1; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

uint32_t sideReducedBy(uint32_t side, uint32_t factor) { return (side + factor - 1) / factor; }

// What the trainer cannot decode for want of memory is named with its size, not with the
// allocator's text.
FileError notEnoughMemory(const std::filesystem::path& path, const ImageSize& stored, size_t fileBytes) {
  return FileError(notEnoughMemoryMessage("decode image " + pathText(path) + " (" + std::to_string(stored.width) +
                                          " x " + std::to_string(stored.height) + " pixels, " +
                                          std::to_string(fileBytes) + " bytes)"));
}

// How a picture is decoded and kept: the decoder's reduction (a JPEG larger than it will be kept is
// decoded at 1/2, 1/4 or 1/8 of its size by the decoder itself, so the full picture never exists
// in memory), the size it comes out at, and the size it is kept at.
struct DecodePlan {
  uint32_t reduction = 1;
  ImageSize decoded;
  ImageSize kept;
};

DecodePlan planFor(const ImageHeader& header, uint32_t maxResolution, float scale) {
  DecodePlan plan;
  plan.kept = scaledImageSize(header.width, header.height, maxResolution, scale);
  plan.decoded = {header.width, header.height};
  if (header.format == imagedecode::ImageFormat::jpeg) {
    for (const uint32_t factor : {8u, 4u, 2u}) {
      const ImageSize reduced{sideReducedBy(header.width, factor), sideReducedBy(header.height, factor)};
      if (reduced.width >= plan.kept.width && reduced.height >= plan.kept.height) {
        plan.reduction = factor;
        plan.decoded = reduced;
        break;
      }
    }
  }
  return plan;
}

// What the trainer holds beside the decoder's picture at the peak: the RGBA image at the kept size,
// and the resampled picture in its channels (a byte each) when it is kept at another size.
uint64_t heldBeside(const ImageHeader& header, const DecodePlan& plan) {
  const uint64_t kept = imagedecode::pictureBytes(plan.kept.width, plan.kept.height, 4);
  if (plan.kept == plan.decoded) return kept;
  return kept + imagedecode::pictureBytes(plan.kept.width, plan.kept.height, header.channels);
}

// The image kept of the decoder's picture (alpha kept, EXIF orientation not applied).
Image keptImage(const std::filesystem::path& path, imagedecode::DecodedPicture& decoded, const DecodePlan& plan,
                bool premultiply) {
  if (decoded.failure == imagedecode::DecodeFailure::tooManyScans) {
    throw FileError("Image " + pathText(path) + " " + imagedecode::tooManyScansText(decoded) +
                    ", more than the trainer decodes an image in");
  }
  if (decoded.failure == imagedecode::DecodeFailure::stopped) throw DecodeStopped();
  if (decoded.failure != imagedecode::DecodeFailure::none || decoded.picture.cols <= 0 || decoded.picture.rows <= 0) {
    throw notDecoded(path, kDamaged);
  }
  const int channels = decoded.picture.channels();
  if (channels < 1 || channels > 4) throw notDecoded(path, kDamaged);
  const bool hasAlpha = channels == 4 || channels == 2;
  cv::Mat picture = toEightBit(decoded.picture);
  decoded.picture.release();
  const ImageSize size = plan.kept;

  // Resampling happens on premultiplied colours, so transparent pixels do not bleed their colour.
  // Both happen in the decoded channels, before the picture is widened to RGBA at its kept size:
  // a large picture exists only once at full size.
  if (hasAlpha && premultiply) premultiplyColours(picture);
  if (static_cast<uint32_t>(picture.cols) != size.width || static_cast<uint32_t>(picture.rows) != size.height) {
    cv::Mat resized;
    cv::resize(picture, resized, cv::Size(static_cast<int>(size.width), static_cast<int>(size.height)), 0, 0,
               interpolationFor(picture.cols, picture.rows, static_cast<int>(size.width),
                                static_cast<int>(size.height)));
    picture = resized;
  }

  Image image;
  image.width = size.width;
  image.height = size.height;
  image.hasAlpha = hasAlpha;
  image.alphaMode = AlphaMode::transparent;
  image.rgba.assign(static_cast<size_t>(size.width) * size.height * 4, 0);
  cv::Mat target(static_cast<int>(size.height), static_cast<int>(size.width), CV_8UC4, image.rgba.data());
  // One channel order from here on: RGBA.
  switch (channels) {
    case 1: cv::cvtColor(picture, target, cv::COLOR_GRAY2RGBA); break;
    case 2: {
      std::vector<cv::Mat> planes;
      cv::split(picture, planes);
      cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, target);
      break;
    }
    case 3: cv::cvtColor(picture, target, cv::COLOR_BGR2RGBA); break;
    default: cv::cvtColor(picture, target, cv::COLOR_BGRA2RGBA); break;
  }
  if (!hasAlpha) {
    for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  }
  return image;
}

// What the decode holds at its peak, by the rule both programs count by (decode_peak.h): while the
// decoder runs, the file's bytes it holds (none for a PNG, read where it lies) and the decoder's
// picture at the size it is decoded at with its working memory; once the decoder is done and the
// file given back, that picture and what the trainer keeps beside it. A JPEG decoded at a reduction
// holds its picture at that size only (its coefficients, when held whole, at full size).
uint64_t decodePeakBytes(const ImageHeader& header, const DecodePlan& plan, uint64_t fileBytes) {
  return imagedecode::roadPeakBytes(header, plan.reduction, imagedecode::heldFileBytes(header, fileBytes),
                                    heldBeside(header, plan));
}

// What the decode holds at its peak, refused over the budget: first by the count both programs
// refuse a picture by (a decode at the stored size, decode_peak.h), so the trainer takes the
// pictures the app takes, then by this decode's own peak.
uint64_t checkedPeakBytes(const std::filesystem::path& path, const ImageHeader& header, const DecodePlan& plan,
                          uint64_t fileBytes) {
  const uint64_t held = imagedecode::heldFileBytes(header, fileBytes);
  checkBudget(path, header, held, imagedecode::storedSizeDecodeBytes(header, fileBytes));
  const uint64_t needed = decodePeakBytes(header, plan, fileBytes);
  checkBudget(path, header, held, needed);
  return needed;
}

// The picture from the decoder, its memory failures named with the picture's size.
template <typename Decode>
Image decodedImage(const std::filesystem::path& path, const ImageHeader& header, uint64_t fileBytes, Decode decode) {
  const ImageSize stored{header.width, header.height};
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    throw notEnoughMemory(path, stored, fileBytes);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw notEnoughMemory(path, stored, fileBytes);
    throw notDecoded(path, kDamaged);
  }
}

[[noreturn]] void refusedByBudget(const std::filesystem::path& path, const imagedecode::DecodeBudget::Refusal refusal,
                                  uint64_t neededBytes) {
  if (refusal == imagedecode::DecodeBudget::Refusal::stopped) throw DecodeStopped();
  throw FileError("Image " + pathText(path) + " takes " + imagedecode::readableBytes(neededBytes) +
                  " to decode, more than the " + imagedecode::readableBytes(imagedecode::kDecodeBudgetBytes) +
                  " the trainer decodes an image in");
}

// A PNG read where it lies, as libpng asks for its bytes: the decode reserves its rows and what
// the trainer keeps, never the file.
Image decodePngFile(const std::filesystem::path& path, DatasetFile& file, uint32_t maxResolution, float scale,
                    bool premultiply, const StopRequested& stopRequested) {
  headread::FileHeadSource source = file.headSource();
  const ImageHeader header = knownHeader(path, source);
  const DecodePlan plan = planFor(header, maxResolution, scale);
  const uint64_t needed = checkedPeakBytes(path, header, plan, file.size());
  imagedecode::DecodeBudget::Reserved reserved = imagedecode::processDecodeBudget().reserve(needed, stopRequested);
  if (reserved.refusal != imagedecode::DecodeBudget::Refusal::none) refusedByBudget(path, reserved.refusal, needed);
  return decodedImage(path, header, file.size(), [&] {
    imagedecode::DecodedPicture decoded = imagedecode::decodePngFrom(source, header, {.stopRequested = stopRequested});
    return keptImage(path, decoded, plan, premultiply);
  });
}

Image decode(const std::filesystem::path& path, uint32_t maxResolution, float scale, bool premultiply,
             const StopRequested& stopRequested) {
  DatasetFile file(path, kNoFileLimit, "Image", "Failed to open image");
  refuseEmpty(path, file);
  std::array<char, 16> signature{};
  const auto signatureBytes = static_cast<size_t>(std::min<uint64_t>(signature.size(), file.size()));
  file.readAt(0, signature.data(), signatureBytes);
  const std::optional<imagedecode::ImageFormat> format =
      imagedecode::imageFormatOf(std::string_view(signature.data(), signatureBytes));
  if (!format) throw notDecoded(path, kNoKnownFormat);
  if (*format == imagedecode::ImageFormat::png) {
    return decodePngFile(path, file, maxResolution, scale, premultiply, stopRequested);
  }
  // One budget for the process: the prefetch's decode and the loop's share it, the second waiting
  // for the first to give its bytes back. The decode is weighed on the header its walk finds in the
  // file, wherever it lies, and the file's bytes are reserved with it before they are read, once.
  headread::FileHeadSource source = file.headSource();
  const auto readAt = [&](uint64_t offset, std::span<char> into) { file.readAt(offset, into.data(), into.size()); };
  const auto weigh = [&](headread::HeadSource& walked) -> uint64_t {
    const ImageHeader header = knownHeader(path, walked);
    return checkedPeakBytes(path, header, planFor(header, maxResolution, scale), file.size());
  };
  imagedecode::ReservedFile read =
      imagedecode::readWithinBudget(imagedecode::processDecodeBudget(), source, readAt, weigh, stopRequested);
  if (read.refusal != imagedecode::DecodeBudget::Refusal::none) refusedByBudget(path, read.refusal, read.neededBytes);
  headread::MemoryHeadSource held(read.bytes);
  const ImageHeader header = knownHeader(path, held);
  const DecodePlan plan = planFor(header, maxResolution, scale);
  // Bytes that weigh more than the walk found are not the picture that was weighed: the file
  // changed as it was read.
  if (checkedPeakBytes(path, header, plan, read.bytes.size()) > read.reservation.bytes()) {
    throw notDecoded(path, kDamaged);
  }
  return decodedImage(path, header, read.bytes.size(), [&] {
    imagedecode::DecodedPicture decoded = imagedecode::decodePicture(
        read.bytes, header, {.reduction = plan.reduction, .stopRequested = stopRequested});
    // Given back before the trainer's copies are made, as the count has it.
    read.bytes.clear();
    read.bytes.shrink_to_fit();
    return keptImage(path, decoded, plan, premultiply);
  });
}

}  // namespace

ImageSize scaledImageSize(uint32_t width, uint32_t height, uint32_t maxResolution, float scale) {
  const uint32_t longest = std::max({width, height, maxResolution});
  float factor = static_cast<float>(maxResolution) / static_cast<float>(longest) * scale;
  factor = std::min(factor, 1.0f);
  const float w = std::floor(factor * static_cast<float>(width));
  const float h = std::floor(factor * static_cast<float>(height));
  // A non-finite or negative scale must not wrap around when cut to whole pixels.
  auto whole = [](float v) -> uint32_t { return v >= 1.0f ? static_cast<uint32_t>(v) : 1u; };
  return {whole(w), whole(h)};
}

ImageSize readImageSize(const std::filesystem::path& path) {
  // The header alone answers, weighed as the decoder alone holds the picture. The header reader
  // seeks past the file's metadata and reads at most headread::kMostHeadReadBytes of it.
  DatasetFile file(path, kNoFileLimit, "Image", "Failed to open image");
  refuseEmpty(path, file);
  headread::FileHeadSource source = file.headSource();
  const ImageHeader header = knownHeader(path, source);
  // Refused by the count both programs refuse a picture by (decode_peak.h), as the decode refuses it.
  checkBudget(path, header, imagedecode::heldFileBytes(header, file.size()),
              imagedecode::storedSizeDecodeBytes(header, file.size()));
  const ImageSize size{header.width, header.height};
  if (size.width == 0 || size.height == 0) throw notDecoded(path, "its header declares no pixels");
  return size;
}

Image loadImageRgba(const std::filesystem::path& path, uint32_t maxResolution, float scale,
                    const StopRequested& stopRequested) {
  return decode(path, maxResolution, scale, true, stopRequested);
}

Image loadImageRgbaStraight(const std::filesystem::path& path, uint32_t maxResolution, float scale,
                            const StopRequested& stopRequested) {
  return decode(path, maxResolution, scale, false, stopRequested);
}

Image resizeImage(const Image& image, uint32_t width, uint32_t height) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    throw std::runtime_error("Failed to create source resize context");
  }
  if (width == 0 || height == 0) throw std::runtime_error("Failed to create destination resize context");
  Image out;
  out.width = width;
  out.height = height;
  out.hasAlpha = image.hasAlpha;
  out.alphaMode = image.alphaMode;
  out.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  const cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
                       const_cast<uint8_t*>(image.rgba.data()));
  cv::Mat target(static_cast<int>(height), static_cast<int>(width), CV_8UC4, out.rgba.data());
  cv::resize(source, target, target.size(), 0, 0,
             interpolationFor(source.cols, source.rows, target.cols, target.rows));
  return out;
}

void applyMask(Image& image, const std::filesystem::path& maskPath, const StopRequested& stopRequested) {
  Image mask = loadImageRgba(maskPath, std::max(image.width, image.height), 1.0f, stopRequested);
  if (mask.width != image.width || mask.height != image.height) {
    mask = resizeImage(mask, image.width, image.height);
  }
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  const size_t source = mask.hasAlpha ? 3 : 0;
  for (size_t i = 0; i < pixels; ++i) image.rgba[4 * i + 3] = mask.rgba[4 * i + source];
  image.hasAlpha = true;
}

void premultiplyAlpha(Image& image) {
  if (!image.hasAlpha) return;
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    const unsigned a = image.rgba[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      image.rgba[i + c] = static_cast<uint8_t>((image.rgba[i + c] * a + 127) / 255);
    }
  }
}

std::vector<uint32_t> packedRgba(const Image& image) {
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  std::vector<uint32_t> packed(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    packed[i] = static_cast<uint32_t>(image.rgba[4 * i]) | static_cast<uint32_t>(image.rgba[4 * i + 1]) << 8 |
                static_cast<uint32_t>(image.rgba[4 * i + 2]) << 16 |
                static_cast<uint32_t>(image.rgba[4 * i + 3]) << 24;
  }
  return packed;
}

Image loadImage(const LoadImageRef& ref, const StopRequested& stopRequested) {
  Image decoded;
  if (ref.alphaMode == AlphaMode::transparent) {
    // Colours are multiplied once, by the alpha that ends up in the image (the mask's when there
    // is one), so the decoder must hand them over straight.
    decoded = loadImageRgbaStraight(ref.image, ref.maxResolution, ref.scale, stopRequested);
    if (ref.mask) applyMask(decoded, *ref.mask, stopRequested);
    premultiplyAlpha(decoded);
  } else {
    decoded = loadImageRgba(ref.image, ref.maxResolution, ref.scale, stopRequested);
    if (ref.mask) applyMask(decoded, *ref.mask, stopRequested);
  }
  decoded.alphaMode = ref.alphaMode;
  return decoded;
}

void savePngRgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                 const std::vector<uint32_t>& pixels) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  const size_t count = static_cast<size_t>(width) * height;
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      pixels.size() < count) {
    throw std::runtime_error("Failed to create PNG bitmap context");
  }
  // The pixels are premultiplied; PNG stores straight colours.
  cv::Mat bgra(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = pixels[i];
    const unsigned r = v & 0xFF, g = (v >> 8) & 0xFF, b = (v >> 16) & 0xFF, a = v >> 24;
    auto straight = [a](unsigned c) -> uint8_t {
      if (a == 0) return 0;
      return static_cast<uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
    };
    uint8_t* p = bgra.ptr<uint8_t>(0) + 4 * i;
    p[0] = straight(b);
    p[1] = straight(g);
    p[2] = straight(r);
    p[3] = static_cast<uint8_t>(a);
  }
  std::vector<uint8_t> encoded;
  bool ok = false;
  try {
    ok = cv::imencode(".png", bgra, encoded);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw std::runtime_error("Failed to create PNG image");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Failed to create PNG destination " + pathText(path));
  out.write(reinterpret_cast<const char*>(encoded.data()),
            static_cast<std::streamsize>(encoded.size()));
  out.close();
  if (!out) throw std::runtime_error("Failed to write PNG " + pathText(path));
}

}  // namespace orvane
