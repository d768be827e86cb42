/*
 * Both requests take the same path: reduce the image, segment the copy, pack the mask. OpenCV's
 * exceptions leave as VisionRequestError, while whatever else a checkpoint throws passes through
 * unchanged.
 */
#include "app/platform/vision/opencv_vision_segmenter.h"

#include <opencv2/core.hpp>

#include "app/platform/vision/analysis_copy.h"
#include "app/platform/vision/foreground_segmentation.h"
#include "app/platform/vision/person_segmentation.h"

namespace nimbrel::vision {

std::optional<PixelBuffer> OpenCVVisionSegmenter::personSegmentation(
    const image::Image& image, const RequestCheckpoint& checkpoint) {
  try {
    const cv::Mat picture = analysisCopy(image, personDetectionMaximumPixelSize);
    // Nobody found still answers a buffer, all zeros, unlike the foreground request, which answers
    // none when no mask is accepted.
    return bufferOfMat(personMask(picture, checkpoint));
  } catch (const cv::Exception& error) {
    throw VisionRequestError(error.what());
  }
}

std::optional<PixelBuffer> OpenCVVisionSegmenter::foregroundInstances(
    const image::Image& image, const RequestCheckpoint& checkpoint) {
  try {
    const cv::Mat picture = analysisCopy(image, foregroundMaximumPixelSize);
    std::optional<cv::Mat> mask = foregroundMask(picture, checkpoint);
    if (!mask) return std::nullopt;
    return bufferOfMat(*mask);
  } catch (const cv::Exception& error) {
    throw VisionRequestError(error.what());
  }
}

}  // namespace nimbrel::vision
