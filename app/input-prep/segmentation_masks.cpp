/*
 * Turns the result of a segmentation request into mask bytes of the requested width and height.
 * Both functions run their request with a checkpoint made from the cancel token, then convert the
 * buffer with maskBytes or, when there is none, fill the mask with a constant. The constants are
 * opposites because one mask marks people and the other marks what is foreground.
 */
#include "app/input-prep/segmentation_masks.h"

#include <algorithm>

#include "app/input-prep/mask_bytes.h"

namespace nimbrel::inputprep {

namespace {

std::vector<std::uint8_t> filled(std::int64_t width, std::int64_t height, std::uint8_t value) {
  // A negative side counts as 0 and gives an empty mask; cast to size_t, a negative product would
  // ask for a huge allocation.
  return std::vector<std::uint8_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0)),
      value);
}

vision::RequestCheckpoint checkpointOf(const tasks::CancelToken& cancel) {
  // Captures the token by copy, so the callback holds no reference to the caller's.
  return [cancel] { cancel.throwIfCancelled(); };
}

}  // namespace

std::vector<std::uint8_t> personSegmentationMask(vision::VisionSegmenter& segmenter,
                                                 const image::Image& image, std::int64_t width,
                                                 std::int64_t height, const tasks::CancelToken& cancel) {
  const std::optional<vision::PixelBuffer> buffer =
      segmenter.personSegmentation(image, checkpointOf(cancel));
  if (!buffer) return filled(width, height, 0);
  return maskBytes(*buffer, width, height, SphericalVideoError::couldNotCreatePersonMask());
}

std::vector<std::uint8_t> foregroundInstanceMask(vision::VisionSegmenter& segmenter,
                                                 const image::Image& image, std::int64_t width,
                                                 std::int64_t height, const tasks::CancelToken& cancel) {
  const std::optional<vision::PixelBuffer> buffer =
      segmenter.foregroundInstances(image, checkpointOf(cancel));
  if (!buffer) return filled(width, height, 255);
  return maskBytes(*buffer, width, height, SphericalVideoError::couldNotCreateForegroundMask());
}

}  // namespace nimbrel::inputprep
