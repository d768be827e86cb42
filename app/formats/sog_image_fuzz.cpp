// libFuzzer target for SOG's image decodes (lossless WebP in practice, any codec the platform
// reads): any bytes give straight RGBA pixels within the pixel budget or a SOGError, never a
// crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/formats/sog.h"

namespace {

// Far below the real budget, so a header announcing a large picture is refused before decoding
// and a run stays quick; the check before the decode is the same.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;

void check(const nimbrel::image::Image& image) {
  const auto pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
  if (image.width < 1 || image.height < 1 || pixels > kMaxPixels || image.pixels.size() != pixels * 4) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    check(nimbrel::decodeImageRGBA(bytes, kMaxPixels));
  } catch (const nimbrel::SOGError&) {
  }
  try {
    check(nimbrel::decodeImageRawRGBA(bytes, kMaxPixels));
  } catch (const nimbrel::SOGError&) {
  }
  return 0;
}
