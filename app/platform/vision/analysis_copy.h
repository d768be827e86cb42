// The picture a request analyses: three 8-bit channels, reduced by area averaging so that its
// longest side is at most a limit (never enlarged).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "app/platform/image/image.h"
#include "app/platform/vision/pixel_buffer.h"

namespace nimbrel::vision {

// Grey, RGB and RGBA pictures become three channels (alpha dropped). Throws VisionRequestError
// for an empty picture or another channel count.
cv::Mat analysisCopy(const image::Image& image, std::int64_t maximumPixelSize);

// A tightly packed 8-bit buffer of a one-channel 8-bit matrix.
PixelBuffer bufferOfMat(const cv::Mat& mask);

}  // namespace nimbrel::vision
