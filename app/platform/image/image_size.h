// Reading an image's stored pixel size from its file header, without decoding pixels and without
// applying any orientation tag: JPEG, PNG, WebP and HEIF/HEIC (through libheif). What the decoders
// refuse from the header the size readers refuse too: a JPEG, PNG or WebP whose decode would hold
// more than the byte budget (the file's bytes and what the decoder holds), and an animated WebP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>

#include "platform/image-decode/image_header.h"

namespace nimbrel::image {

// A stored pixel size, before any orientation tag is applied.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

class ImageSizeError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,         // not an image this reader knows, or its header is cut short or broken
    missingDimensions,  // the header lacks a usable width or height
    tooLarge,           // its decode would hold more than the byte budget
    headerTooFar,       // no header within the first kLargestHeaderProbe bytes
  };

  ImageSizeError(Kind kind, std::filesystem::path file);
  // With a text of its own rather than describe's.
  ImageSizeError(Kind kind, std::filesystem::path file, const std::string& message);

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  // For tooLarge: the stored size and the budget it is over.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint64_t limitBytes = 0;

 private:
  Kind kind_;
  std::filesystem::path file_;
};

// The most bytes read to find a JPEG's frame header (or a PNG's or WebP's header): metadata of
// several megabytes may come before it, but a file whose header is not within its first 16 MiB is
// not an image the app reads, and is not read on to its end to find out.
inline constexpr std::uint64_t kLargestHeaderProbe = std::uint64_t{16} << 20;

// The user-facing text of the error (uses the file's last path component).
std::string describe(ImageSizeError::Kind kind, const std::filesystem::path& file);

// What the size readers and the decoders say of a picture over the budget, after the name of the
// image: "larger than the app decodes: W x H pixels of C channels at B bits, which take 1.5 GiB to
// decode, more than the 1 GiB it decodes an image in."
std::string overBudgetDescription(const imagedecode::ImageHeader& header, std::uint64_t neededBytes,
                                  std::uint64_t budgetBytes);

// Throws ImageSizeError; never returns a zero or partial size.
ImageSize readImageSize(const std::filesystem::path& file);

// The same for bytes already open; `file` only names the image in errors. The stream must be
// seekable; it is read from its start.
ImageSize readImageSize(std::istream& stream, const std::filesystem::path& file);

}  // namespace nimbrel::image
