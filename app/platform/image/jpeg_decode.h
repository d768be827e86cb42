// JPEG through libjpeg-turbo itself rather than through OpenCV's list of readers, so that a warning
// the codec would print and go on from ("premature end of data segment", a bad Huffman code) ends
// the decode instead of leaving the rest of the picture grey.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>

#include "app/platform/image/image_size.h"

namespace nimbrel::image {

// The picture at its stored size: grey as one channel, colour as BGR, and CMYK turned into BGR
// as OpenCV turns Adobe's inverted inks. Empty when the codec finds the data damaged or cut short,
// or a frame of another size than `stored` (the size the limit was weighed on); throws
// std::bad_alloc when the codec runs out of memory.
cv::Mat decodeJpeg(std::span<const std::uint8_t> bytes, const ImageSize& stored);

}  // namespace nimbrel::image
