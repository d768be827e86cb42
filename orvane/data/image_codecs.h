// Each format the trainer takes, decoded by its own codec once its header has been read: JPEG by
// libjpeg-turbo, WebP by libwebp, PNG by OpenCV's PNG reader. No decoder is ever chosen by what
// the bytes look like, so no other reader of the system's libraries (DICOM, GDAL, TIFF, ...)
// sees a file of a dataset.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>

#include "orvane/data/image_header.h"

namespace orvane {

// The picture `header` describes, as grey, grey and alpha, BGR or BGRA rows of 8 or 16 bits, at
// 1/reduction of its size (1, 2, 4 or 8, each side rounded up; a JPEG only, the others take 1).
// Empty when the data is damaged or cut short, which a JPEG's codec would otherwise fill in with
// grey, and when the codec's own reading of the header differs from `header` (the budget was
// weighed on it). Throws std::bad_alloc when the codec cannot get its memory.
cv::Mat decodePicture(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t reduction);

}  // namespace orvane
