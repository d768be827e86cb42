/*
 * Makes the mask PNG that belongs to one image. The image is decoded once, the requested
 * segmentation masks are made from those pixels at their size, and the merged bytes are encoded
 * and written. Decode and write failures leave as SphericalVideoError, while a stop leaves as a
 * cancellation.
 */
#include "app/input-prep/mask_image_file.h"

#include <new>
#include <optional>
#include <string_view>

#include "app/base/file_system.h"
#include "app/input-prep/combined_mask_bytes.h"
#include "app/input-prep/segmentation_masks.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_encode.h"
#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

// The image's own extension is kept, so x.jpg and x.png in one folder get separate masks.
fs::path maskImagePath(const fs::path& image, const fs::path& masksFolder) {
  return masksFolder / (records::lastPathComponent(image) + ".png");
}

void writeMaskPNG(const std::vector<std::uint8_t>& bytes, std::int64_t width, std::int64_t height,
                  const fs::path& file) {
  if (width < 1 || height < 1 || bytes.size() != static_cast<std::size_t>(width * height)) {
    throw SphericalVideoError::couldNotWriteImage(file);
  }
  // Failures of allocation, encoding and writing all become the one error that names the mask
  // file.
  try {
    image::Image mask = image::makeImage(width, height, 1);
    mask.pixels = bytes;
    const std::vector<std::uint8_t> png = image::encodePNG(mask);
    base::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  } catch (const std::exception&) {
    throw SphericalVideoError::couldNotWriteImage(file);
  }
}

fs::path writeMaskImage(const fs::path& image, const fs::path& masksFolder, bool maskPeople,
                        bool maskBackground, vision::VisionSegmenter& segmenter,
                        const tasks::CancelToken& cancel) {
  const fs::path maskPath = maskImagePath(image, masksFolder);
  if (!maskPeople && !maskBackground) return maskPath;

  image::Image decoded;
  try {
    decoded = image::decodeImageStraight(image, {.stopRequested = [&cancel] { return cancel.isCancelled(); }});
  } catch (const image::ImageDecodeError& error) {
    // A stop asked for through `cancel` is not a fault of the image, so it must not be reported as
    // an unreadable one.
    if (error.kind() == image::ImageDecodeError::Kind::stopped) throw tasks::CancellationError();
    throw SphericalVideoError::couldNotReadImage(image, error);
  } catch (const std::bad_alloc&) {
    throw SphericalVideoError::couldNotReadImage(image, "there is not enough memory to decode it");
  } catch (const std::exception&) {
    throw SphericalVideoError::couldNotReadImage(image);
  }
  // Runs after the decode, so an unreadable image creates no folder, and outside the try, so the
  // file system's error reaches the caller unchanged.
  fs::create_directories(maskPath.parent_path());

  // An empty optional tells combinedMaskBytes() that this mask was not requested.
  std::optional<std::vector<std::uint8_t>> person;
  std::optional<std::vector<std::uint8_t>> foreground;
  if (maskPeople) {
    person = personSegmentationMask(segmenter, decoded, decoded.width, decoded.height, cancel);
  }
  if (maskBackground) {
    foreground = foregroundInstanceMask(segmenter, decoded, decoded.width, decoded.height, cancel);
  }
  // Both requests have returned by now; one that throws leaves before this line, so no partial
  // mask is written.
  writeMaskPNG(combinedMaskBytes(decoded.width, decoded.height, 0, person, foreground),
               decoded.width, decoded.height, maskPath);
  return maskPath;
}

}  // namespace nimbrel::inputprep
