// The app's bitmap: 8-bit samples in rows without padding, channel order grey, RGB or RGBA, alpha
// straight (never premultiplied).
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::image {

struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;

  std::uint8_t* pixel(std::int64_t x, std::int64_t y) {
    return pixels.data() + (y * width + x) * channels;
  }
  const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
    return pixels.data() + (y * width + x) * channels;
  }
};

// A blank image of the given shape (all samples 0).
Image makeImage(std::int64_t width, std::int64_t height, int channels);

}  // namespace nimbrel::image
