/*
 * Shrinks images to a longest-side limit. fittedSize does the arithmetic alone, and
 * downscaledToFit uses its result both to decide whether work is needed and to size the output.
 */
#include "app/platform/image/image_resize.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace nimbrel::image {

FittedSize fittedSize(std::int64_t width, std::int64_t height, std::int64_t maximumPixelSize) {
  std::int64_t longest = std::max(width, height);
  if (maximumPixelSize <= 0 || longest <= maximumPixelSize) return {width, height};
  double scale = static_cast<double>(maximumPixelSize) / static_cast<double>(longest);
  auto scaled = [&](std::int64_t side) {
    // The longest side takes the limit itself, so floating-point error cannot shift it; in a
    // square both sides do.
    if (side == longest) return maximumPixelSize;
    // For 5000x1 at limit 100 the short side scales to 0.02 and rounds to 0, so it is raised to 1.
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(side) * scale));
  };
  return {scaled(width), scaled(height)};
}

Image downscaledToFit(const Image& image, std::int64_t maximumPixelSize) {
  FittedSize size = fittedSize(image.width, image.height, maximumPixelSize);
  if (size.width == image.width && size.height == image.height) return image;
  cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width),
                 CV_8UC(image.channels), const_cast<std::uint8_t*>(image.pixels.data()));
  Image out = makeImage(size.width, size.height, image.channels);
  // Wraps out's own buffer. Because size and type already match what cv::resize produces, it
  // writes there instead of allocating, which would leave out unfilled.
  cv::Mat target(static_cast<int>(size.height), static_cast<int>(size.width),
                 CV_8UC(image.channels), out.pixels.data());
  // INTER_AREA averages the covered source pixels when shrinking.
  cv::resize(source, target, target.size(), 0, 0, cv::INTER_AREA);
  return out;
}

}  // namespace nimbrel::image
