// Person and foreground masks of a decoded image at a target size, from the vision layer's
// requests. Finding nobody or no foreground is no failure: the mask then removes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "app/platform/image/image.h"
#include "app/platform/vision/vision_segmenter.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

// A cancel stops a request between its passes (a mask can take seconds) with
// tasks::CancellationError.

// High where a person is; all 0 when the request has no observation. Throws the request's
// vision::VisionRequestError or SphericalVideoError couldNotCreatePersonMask (a buffer of the
// wrong format, an empty size or no memory).
std::vector<std::uint8_t> personSegmentationMask(vision::VisionSegmenter& segmenter,
                                                 const image::Image& image, std::int64_t width,
                                                 std::int64_t height,
                                                 const tasks::CancelToken& cancel = tasks::CancelToken());

// High on the foreground, 0 on the background; all 255 when there is no instance. Throws the
// request's vision::VisionRequestError or SphericalVideoError couldNotCreateForegroundMask.
std::vector<std::uint8_t> foregroundInstanceMask(vision::VisionSegmenter& segmenter,
                                                 const image::Image& image, std::int64_t width,
                                                 std::int64_t height,
                                                 const tasks::CancelToken& cancel = tasks::CancelToken());

}  // namespace nimbrel::inputprep
