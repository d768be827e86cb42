// What the header of a JPEG, PNG or WebP image says of its picture before any pixel is decoded:
// its size, channels and depth. The decoder's budget is weighed against them, so a small file
// that declares a huge picture is refused in a moment instead of taking gigabytes.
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

// The stored picture as the decoder will hand it over: the channels it gives (alpha counted
// whenever the file may carry it) and the bits of each, 8 or 16.
struct ImageHeader {
  ImageSize size;
  uint32_t channels = 3;
  uint32_t bitsPerChannel = 8;
};

// The header's picture; none for another format or a header cut short or broken (the decoder then
// says what it finds).
std::optional<ImageHeader> readImageHeader(std::string_view bytes);

// The most bytes a decode of the picture holds at once: the decoder's picture, its copy at a byte
// a channel when the channels are wider, and never less than the four bytes a pixel of the RGBA
// picture every image becomes.
uint64_t imageDecodeBytes(const ImageHeader& header);

}  // namespace orvane
