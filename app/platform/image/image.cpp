/*
 * Sizes the pixel buffer up front, so the decode can write rows straight into it.
 */
#include "app/platform/image/image.h"

namespace nimbrel::image {

Image makeImage(std::int64_t width, std::int64_t height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  // Multiplied in 64 bits, as width is: 64 x 48 RGB takes 9216 bytes.
  image.pixels.assign(static_cast<std::size_t>(width * height * channels), 0);
  return image;
}

}  // namespace nimbrel::image
