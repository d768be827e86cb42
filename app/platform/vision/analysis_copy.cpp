/*
 * Turns a stored image into the three-channel matrix the segmentation works on, and a finished
 * mask into the buffer a request answers with. The image's bytes are viewed in place first, then
 * converted and reduced into a matrix that owns its pixels.
 */
#include "app/platform/vision/analysis_copy.h"

#include <opencv2/imgproc.hpp>

#include "app/platform/image/image_resize.h"
#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

cv::Mat analysisCopy(const image::Image& image, std::int64_t maximumPixelSize) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<std::size_t>(image.width * image.height * image.channels)) {
    throw VisionRequestError("The image is empty.");
  }
  // This header copies nothing; without a step argument its rows are taken as packed, which the
  // size check above guarantees.
  const cv::Mat stored(static_cast<int>(image.height), static_cast<int>(image.width),
                       CV_8UC(image.channels), const_cast<std::uint8_t*>(image.pixels.data()));
  cv::Mat three;
  switch (image.channels) {
    case 1: cv::cvtColor(stored, three, cv::COLOR_GRAY2RGB); break;
    case 3: three = stored; break;
    case 4: cv::cvtColor(stored, three, cv::COLOR_RGBA2RGB); break;
    default: throw VisionRequestError("The image has an unsupported pixel layout.");
  }
  const image::FittedSize size = image::fittedSize(image.width, image.height, maximumPixelSize);
  // With three channels `three` still points into the image, so the clone detaches the result.
  if (size.width == image.width && size.height == image.height) return three.clone();
  cv::Mat reduced;
  cv::resize(three, reduced, cv::Size(static_cast<int>(size.width), static_cast<int>(size.height)),
             0, 0, cv::INTER_AREA);
  return reduced;
}

PixelBuffer bufferOfMat(const cv::Mat& mask) {
  // The buffer's row length is its width, so gaps between rows must go.
  const cv::Mat packed = mask.isContinuous() ? mask : mask.clone();
  return oneComponent8Buffer(packed.cols, packed.rows,
                             std::vector<std::uint8_t>(packed.datastart, packed.dataend));
}

}  // namespace nimbrel::vision
