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

cv::Mat seededGrabCut(const cv::Mat& picture, const cv::Rect& rect,
                      const RequestCheckpoint& checkpoint) {
  cv::Mat labels(picture.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat background;
  cv::Mat foreground;
  cv::theRNG() = cv::RNG(grabCutSeed);
  // One iteration a call: the labels and the two mixtures are all that one iteration hands the
  // next, and a call that evaluates takes them up again as they were, so the mask is that of one
  // call of every iteration, and the caller is asked between them.
  cv::grabCut(picture, labels, rect, background, foreground, 1, cv::GC_INIT_WITH_RECT);
  for (int iteration = 1; iteration < grabCutIterations; ++iteration) {
    if (checkpoint) checkpoint();
    cv::grabCut(picture, labels, rect, background, foreground, 1, cv::GC_EVAL);
  }
  // GC_FGD (1) and GC_PR_FGD (3) are the odd labels.
  cv::Mat mask;
  cv::bitwise_and(labels, cv::Scalar(1), mask);
  return mask * 255;
}

}  // namespace nimbrel::vision
