#include "app/input-prep/image_writers.h"

#include <string_view>
#include <utility>
#include <vector>

#include "app/base/file_system.h"
#include "app/input-prep/media_extensions.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/image/image_resize.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

namespace {

constexpr double preparedJpegQuality = 0.9;

// Only bytes no codec can read are an unreadable image, with what is wrong with them when the
// decoder says (damaged or cut short, empty, a FIFO); a picture larger than the budget, one of too
// many scans and a stopped decode keep their own error.
image::Image decodeUpright(const fs::path& source, const std::function<bool()>& stopRequested = {}) {
  try {
    return image::decodeImageOriented(source, {.stopRequested = stopRequested});
  } catch (const image::ImageDecodeError& error) {
    if (error.kind() != image::ImageDecodeError::Kind::unreadable) throw;
    if (error.reason.empty()) throw SphericalVideoError::couldNotReadImage(source);
    throw SphericalVideoError::couldNotReadImage(source, error.reason);
  }
}

// Written whole through a temporary file, so a cut-short write never leaves a file that a later
// run would take for a finished one.
void writeEncoded(const fs::path& destination, const image::Image& picture, bool png) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = png ? image::encodePNG(picture) : image::encodeJPEG(picture, preparedJpegQuality);
    base::writeFileAtomically(
        destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const image::ImageEncodeError&) {
    throw SphericalVideoError::couldNotWriteImage(destination);
  } catch (const fs::filesystem_error&) {
    throw SphericalVideoError::couldNotWriteImage(destination);
  }
}

}  // namespace

records::ImageSize reencodeImageAsJPEG(const fs::path& source, const fs::path& destination,
                                       const std::function<bool()>& stopRequested) {
  image::readImageSize(source);
  image::Image upright = decodeUpright(source, stopRequested);
  fs::create_directories(destination.parent_path());
  writeEncoded(destination, upright, false);
  return {upright.width, upright.height};
}

records::ImageSize writeDownscaledImage(const fs::path& source, const fs::path& destination,
                                        std::int64_t pixelLimit) {
  try {
    return image::readImageSize(destination);
  } catch (const image::ImageSizeError&) {
    // Nothing readable there yet: write it.
  }
  fs::create_directories(destination.parent_path());
  image::Image upright;
  try {
    upright = image::decodeImageOriented(source);
  } catch (const image::ImageDecodeError& error) {
    // Whatever the decoder refuses, the message says why: a picture over its budget with its
    // size, too many scans, bytes that are no image or are damaged.
    throw SphericalVideoError::couldNotReadImage(source, error);
  }
  image::Image reduced = image::downscaledToFit(std::move(upright), pixelLimit);
  writeEncoded(destination, reduced, lowercasedExtension(destination) == "png");
  return {reduced.width, reduced.height};
}

}  // namespace nimbrel::inputprep
