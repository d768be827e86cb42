// What the header of a JPEG, PNG or WebP file says of its picture before any pixel is decoded: its
// format, size, channels and depth, and for a JPEG whether the decoder holds it whole as
// coefficients. The budget is weighed on it, so a small file that declares a huge picture is
// refused in a moment instead of taking gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/image-decode/image_signature.h"

namespace imagedecode {

// The most bytes a program holds to decode one image file, counted before any decoder runs: what
// the decoder holds (image_header.h) and what its caller keeps beside it at the peak. 2^30, as many
// as a 16384 x 16384 picture at four bytes a pixel takes; a decode of it fits in a few gigabytes.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 30;

// The most scans a JPEG may hold. A progressive file of thousands of scans, each refining one
// coefficient, decodes for minutes; cameras and encoders write about ten.
inline constexpr int kMaxJpegScans = 500;

// The stored picture as the decoder will hand it over: the channels it gives (alpha counted
// whenever the file may carry it) and the bits of each, 8 or 16.
struct ImageHeader {
  ImageFormat format = ImageFormat::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::uint32_t bitsPerChannel = 8;
  // A JPEG that is not decoded in one pass over its data (progressive, or one scan per component)
  // is held whole as DCT coefficients, two bytes for each of 64 a block of every component, at its
  // full size whatever size it is decoded at: 1.6 GB for a 16384 x 16384 colour picture.
  std::uint64_t coefficientBytes = 0;
};

// The header's picture; none for bytes of another format, and for a JPEG whose frame header is
// not where the decoder finds it, or a PNG or WebP header cut short or broken. A JPEG's answer
// needs the bytes up to its first scan; a frame header alone gives the size.
std::optional<ImageHeader> readImageHeader(std::string_view bytes);

// The most bytes the decoder holds at once for the picture at its stored size: the picture in its
// channels and depth, its copy at a byte a channel when the channels are wider, and for a JPEG
// held whole, its coefficients. What the caller makes of the picture comes on top.
std::uint64_t decoderBytes(const ImageHeader& header);

// width x height x bytesPerPixel, for the caller's own copies.
std::uint64_t pictureBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel);

}  // namespace imagedecode
