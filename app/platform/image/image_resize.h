// Downscaling by area averaging (every output sample is the mean of the source samples it
// covers), keeping the aspect ratio and never enlarging.
#pragma once

#include <cstdint>

#include "app/platform/image/image.h"

namespace nimbrel::image {

// The size whose longest side is at most `maximumPixelSize`, with the aspect ratio kept (the
// shorter side rounded, at least 1); the size itself when it already fits or the limit is not
// positive.
struct FittedSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
FittedSize fittedSize(std::int64_t width, std::int64_t height, std::int64_t maximumPixelSize);

// A copy of `image` reduced to `fittedSize`; an image that already fits is returned unchanged.
Image downscaledToFit(const Image& image, std::int64_t maximumPixelSize);

}  // namespace nimbrel::image
