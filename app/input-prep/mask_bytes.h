// Mask bytes from a segmentation request's pixel buffer, resampled to the size of the image the
// mask belongs to.
#pragma once

#include <cstdint>
#include <vector>

#include "app/input-prep/spherical_video_error.h"
#include "app/platform/vision/pixel_buffer.h"

namespace nimbrel::inputprep {

// width x height bytes, row by row from the top, by nearest sampling at pixel centres: target
// row y takes source row floor((y + 0.5) x H / h) (at most H - 1), columns alike. 8-bit values
// are copied; float values are clamped to 0 ... 1, times 255, rounded half away from zero.
// Throws `failure` for another format, a size below 1 on either side, or a buffer without
// readable memory for its rows.
std::vector<std::uint8_t> maskBytes(const vision::PixelBuffer& buffer, std::int64_t width,
                                    std::int64_t height, const SphericalVideoError& failure);

}  // namespace nimbrel::inputprep
