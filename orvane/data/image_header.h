// What the header of a JPEG, PNG or WebP image says of its picture before any pixel is decoded:
// its format, size, channels and depth. The decoder's budget is weighed against them, so a small
// file that declares a huge picture is refused in a moment instead of taking gigabytes. These
// three formats are all the trainer decodes: bytes without one of their signatures are no image.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane/data/image_io.h"

namespace orvane {

// The most bytes the trainer holds to decode one image file: 2^30, as many as a 16384 x 16384
// picture at four bytes a pixel takes. Larger than any camera's photo at eight bits a channel;
// a decode of it still fits in a few gigabytes.
inline constexpr uint64_t kMaxImageDecodeBytes = uint64_t{1} << 30;

enum class ImageFormat { jpeg, png, webp };

// The stored picture as the decoder will hand it over: the channels it gives (alpha counted
// whenever the file may carry it) and the bits of each, 8 or 16.
struct ImageHeader {
  ImageFormat format = ImageFormat::png;
  ImageSize size;
  uint32_t channels = 3;
  uint32_t bitsPerChannel = 8;
  // A JPEG that is not decoded in one pass over its data (progressive, or one scan per component)
  // is held whole as DCT coefficients, two bytes for each of 64 a block of every component, at its
  // full size whatever size it is decoded at: 1.6 GB for a 16384 x 16384 colour picture.
  uint64_t coefficientBytes = 0;
};

// The header's picture; none for bytes of another format, and for a JPEG whose frame header is
// not where the decoder finds it or a PNG or WebP header cut short or broken.
std::optional<ImageHeader> readImageHeader(std::string_view bytes);

// The most bytes a decode of the picture holds at once: the decoder's picture, its copy at a byte
// a channel when the channels are wider, and never less than the four bytes a pixel of the RGBA
// picture every image becomes; for a JPEG held whole as coefficients, those too.
uint64_t imageDecodeBytes(const ImageHeader& header);

}  // namespace orvane
