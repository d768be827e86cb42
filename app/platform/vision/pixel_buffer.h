// The one-component pixel buffer a segmentation request answers with: rows from the top, each
// `bytesPerRow` long, in one of the two formats masks come in. A buffer whose bytes are missing
// or shorter than its rows stands for one without readable memory.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel::vision {

enum class PixelFormat {
  oneComponent8,        // one byte per pixel, 0 ... 255
  oneComponent32Float,  // one native float per pixel, 0 ... 1
  fourComponent8,       // a colour buffer: no mask format
};

struct PixelBuffer {
  PixelFormat format = PixelFormat::oneComponent8;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const PixelBuffer&, const PixelBuffer&) = default;
};

// A tightly packed 8-bit buffer of the given bytes (width x height of them).
PixelBuffer oneComponent8Buffer(std::int64_t width, std::int64_t height,
                                std::vector<std::uint8_t> bytes);

// A tightly packed float buffer of the given values (width x height of them).
PixelBuffer oneComponent32FloatBuffer(std::int64_t width, std::int64_t height,
                                      const std::vector<float>& values);

}  // namespace nimbrel::vision
