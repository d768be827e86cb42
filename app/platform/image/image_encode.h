// Encoding an Image as JPEG or PNG bytes. Nothing but the pixels is written: no EXIF, no
// orientation tag, no colour profile. JPEG has no alpha: an RGBA image is written as its RGB.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "app/platform/image/image.h"

namespace nimbrel::image {

class ImageEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// quality: 0 ... 1, the lossy compression quality (0.9 gives libjpeg's quality 90).
std::vector<std::uint8_t> encodeJPEG(const Image& image, double quality);
std::vector<std::uint8_t> encodePNG(const Image& image);

}  // namespace nimbrel::image
