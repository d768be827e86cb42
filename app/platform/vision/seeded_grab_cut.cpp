#include "app/platform/vision/seeded_grab_cut.h"

#include <opencv2/imgproc.hpp>

namespace nimbrel::vision {

bool grabCutCanRun(cv::Size size, const cv::Rect& rect) {
  if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 ||
      rect.x + rect.width > size.width || rect.y + rect.height > size.height) {
    return false;
  }
  const std::int64_t inside = static_cast<std::int64_t>(rect.width) * rect.height;
  const std::int64_t outside = static_cast<std::int64_t>(size.width) * size.height - inside;
  return inside >= grabCutMinimumSamples && outside >= grabCutMinimumSamples;
}

cv::Mat seededGrabCut(const cv::Mat& picture, const cv::Rect& rect) {
  cv::Mat labels(picture.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat background;
  cv::Mat foreground;
  cv::theRNG() = cv::RNG(grabCutSeed);
  cv::grabCut(picture, labels, rect, background, foreground, grabCutIterations,
              cv::GC_INIT_WITH_RECT);
  // GC_FGD (1) and GC_PR_FGD (3) are the odd labels.
  cv::Mat mask;
  cv::bitwise_and(labels, cv::Scalar(1), mask);
  return mask * 255;
}

}  // namespace nimbrel::vision
