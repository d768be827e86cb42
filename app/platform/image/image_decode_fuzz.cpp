// libFuzzer target for the app's image decodes (every road that passes bytes to a codec: JPEG
// through libjpeg, PNG, WebP, HEIF): any bytes give a picture within the pixel limit or an
// ImageDecodeError, never a crash, a read past the input or an abort. The shared decoder's own
// targets are platform/image-decode's; this one covers the app's roads around it (HEIF, orientation).
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/platform/image/image_decode.h"

namespace {

// Far below the real budget, so a header announcing a large picture is refused before decoding and
// a run stays quick; the check before the decode is the same.
const nimbrel::image::DecodeLimits kLimits{.maximumBytes = std::uint64_t{1} << 24};

void check(const nimbrel::image::Image& image) {
  const auto pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
  if (image.width < 1 || image.height < 1 || pixels * 4 > kLimits.maximumBytes ||
      image.pixels.size() != pixels * static_cast<std::uint64_t>(image.channels)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    check(nimbrel::image::decodeImageStraight(bytes, kLimits));
  } catch (const nimbrel::image::ImageDecodeError&) {
  }
  try {
    check(nimbrel::image::decodeImageOriented(bytes, kLimits));
  } catch (const nimbrel::image::ImageDecodeError&) {
  }
  return 0;
}
