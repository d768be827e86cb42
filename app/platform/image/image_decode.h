// Decoding JPEG, PNG, WebP and HEIF/HEIC files into an Image, in two modes:
//
// - straight: the pixels as stored (no orientation tag applied, no colour management), always
//   RGBA8 with straight alpha: 16-bit samples become 8-bit, grey becomes RGB, a missing alpha
//   becomes 255. Data files such as the images inside splat archives need exactly their bytes.
// - oriented: the picture as a person sees it: the orientation recorded in the file (EXIF for
//   JPEG, PNG and WebP; the HEIF transforms for HEIC) is applied to the pixels. Grey stays grey,
//   colour stays RGB, alpha stays RGBA, always 8-bit. Used for prepared photos and masks.
//
// Both modes read the stored pixel size from the file header first and refuse an image whose
// pixel count exceeds the limit before any pixel is decoded. Each format goes to its own codec,
// chosen by its signature (image_format.h); any other bytes, and a JPEG whose data is damaged or
// cut short, are unreadable. The overloads taking a path read the file whole, as large as it was
// at the open: one cut short while it is read, or larger than the codecs take (2^31 - 1 bytes), is
// refused with a message that names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "app/platform/image/image.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::image {

struct DecodeLimits {
  // 2^30, the ceiling OpenCV puts on its own decodes, kept for every codec: no picture the app
  // decoded when OpenCV decoded them all is refused by default.
  std::uint64_t maximumPixelCount = std::uint64_t{1} << 30;
};

class ImageDecodeError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,     // not a JPEG, PNG, WebP or HEIF image, or its data is broken
    tooManyPixels,  // the stored size is above the limit
  };
  ImageDecodeError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

Image decodeImageStraight(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Image decodeImageStraight(const std::filesystem::path& file, const DecodeLimits& limits = {});

// The straight decode of the top `rows` rows (at least one), for readers that need only the
// first pixels of a large data image: a lossless WebP is decoded down to those rows and no
// further, so neither the time nor the memory of the rows below is spent; any other image is
// decoded whole (its rows are all there). The stored size is checked as above.
Image decodeImageStraightTopRows(std::span<const std::uint8_t> bytes, std::uint64_t rows,
                                 const DecodeLimits& limits = {});

// The most memory decodeImageStraightTopRows holds at once for these rows: for a lossless WebP the
// rows themselves and the codec's word a pixel over the whole picture (reserved, written only
// down to the rows), else the whole picture as decoded and as converted. 0 when the header
// cannot be read (the decode then fails before holding anything).
std::uint64_t topRowsDecodeBytes(std::span<const std::uint8_t> bytes, std::uint64_t rows);

// The stored width and height from the header alone. Throws ImageDecodeError (unreadable).
ImageSize storedImageSize(std::span<const std::uint8_t> bytes);

Image decodeImageOriented(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Image decodeImageOriented(const std::filesystem::path& file, const DecodeLimits& limits = {});

}  // namespace nimbrel::image
