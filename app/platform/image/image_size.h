// Reading an image's stored pixel size from its file header, without decoding pixels and without
// applying any orientation tag: JPEG, PNG, WebP and HEIF/HEIC (from its boxes). What the decoders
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
    unreadable,         // not an image this reader knows, its header cut short or broken, or not found
    missingDimensions,  // the header lacks a usable width or height
    tooLarge,           // its decode would hold more than the byte budget
  };

  ImageSizeError(Kind kind, std::filesystem::path file);
  // With a text of its own rather than describe's.
  ImageSizeError(Kind kind, std::filesystem::path file, const std::string& message);

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  // For tooLarge: the stored size, the depth of its samples in bits (0 when not known) and the
  // budget it is over.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bitsPerSample = 0;
  std::uint64_t limitBytes = 0;
  // For unreadable, when it is known why: the header reader's reason ("the JPEG has no frame header
  // ..."), or what the file is ("the file is empty", "it is a FIFO (a named pipe)").
  std::string reason;

 private:
  Kind kind_;
  std::filesystem::path file_;
};

// Why `file` cannot be read as an image when it names no regular file, in the words both programs
// give ("it is a folder", "it is a FIFO (a named pipe)"); empty for a regular file and for a path
// that cannot be looked at. The path is looked at, never opened: a FIFO is not waited on.
std::string notAFileReason(const std::filesystem::path& file);

// The user-facing text of the error (uses the file's last path component).
std::string describe(ImageSizeError::Kind kind, const std::filesystem::path& file);

// What the size readers and the decoders say of a picture over the budget, after the name of the
// image: "larger than the app decodes: W x H pixels of C channels at B bits, which take 1.5 GiB to
// decode, more than the 1 GiB it decodes an image in."
std::string overBudgetDescription(const imagedecode::ImageHeader& header, std::uint64_t neededBytes,
                                  std::uint64_t budgetBytes);

// Throws ImageSizeError; never returns a zero or partial size. The file is opened without waiting
// and refused unless it is a regular file (a FIFO would hold the read for ever). JPEG, PNG and WebP
// go through the decoder's header reader, which seeks past metadata and reads at most
// headread::kMostHeadReadBytes; a refusal carries its reason ("x.jpg is not an image the app
// reads: ..."), and so do an empty file, a HEIF whose boxes cannot be read and a path that names a
// folder, a FIFO or a device.
ImageSize readImageSize(const std::filesystem::path& file);

// The same for bytes already open; `file` only names the image in errors. The stream must be
// seekable; it is read from its start.
ImageSize readImageSize(std::istream& stream, const std::filesystem::path& file);

}  // namespace nimbrel::image
