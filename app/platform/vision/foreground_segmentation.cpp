/*
 * Cuts the foreground out from an inset rectangle and keeps the mask only when its coverage is
 * plausible.
 */
#include "app/platform/vision/foreground_segmentation.h"

#include <cmath>

#include "app/platform/vision/opencv_vision_segmenter.h"
#include "app/platform/vision/seeded_grab_cut.h"

namespace nimbrel::vision {

std::optional<cv::Rect> foregroundRectangle(cv::Size size) {
  // A 320 x 240 picture gives 32 and 24, so a 256 x 192 rectangle; a side under 10 pixels gives 0
  // and no rectangle.
  const int dx = static_cast<int>(std::floor(size.width * foregroundRectangleInset));
  const int dy = static_cast<int>(std::floor(size.height * foregroundRectangleInset));
  if (dx < 1 || dy < 1) return std::nullopt;
  const cv::Rect rect(dx, dy, size.width - 2 * dx, size.height - 2 * dy);
  if (!grabCutCanRun(size, rect)) return std::nullopt;
  return rect;
}

double maskCoverage(const cv::Mat& mask) {
  if (mask.empty()) return 0;
  return static_cast<double>(cv::countNonZero(mask)) / static_cast<double>(mask.total());
}

std::optional<cv::Mat> foregroundMask(const cv::Mat& picture,
                                      const RequestCheckpoint& checkpoint) {
  const std::optional<cv::Rect> rect = foregroundRectangle(picture.size());
  if (!rect) return std::nullopt;
  cv::Mat mask = seededGrabCut(picture, *rect, checkpoint);
  const double coverage = maskCoverage(mask);
  // Both limits are themselves accepted. An empty mask has coverage 0 and ends here as no
  // instance.
  if (coverage < foregroundMinimumCoverage || coverage > foregroundMaximumCoverage) {
    return std::nullopt;
  }
  return mask;
}

}  // namespace nimbrel::vision
