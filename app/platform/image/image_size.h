// Reading an image's stored pixel size from its file header, without decoding pixels and without
// applying any orientation tag: JPEG, PNG, WebP and HEIF/HEIC (through libheif).
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>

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
  };

  ImageSizeError(Kind kind, std::filesystem::path file);

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  Kind kind_;
  std::filesystem::path file_;
};

// The user-facing text of the error (uses the file's last path component).
std::string describe(ImageSizeError::Kind kind, const std::filesystem::path& file);

// Throws ImageSizeError; never returns a zero or partial size.
ImageSize readImageSize(const std::filesystem::path& file);

// The same for bytes already open; `file` only names the image in errors. The stream must be
// seekable; it is read from its start.
ImageSize readImageSize(std::istream& stream, const std::filesystem::path& file);

}  // namespace nimbrel::image
