/*
 * Turns a one-channel pixel buffer of 8-bit or float values into a tightly packed byte mask of a
 * requested size. The format, the sizes and the buffer's memory are checked first, so the sampling
 * loops can index rows and columns without further tests.
 */
#include "app/input-prep/mask_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimbrel::inputprep {

namespace {

// Takes the source pixel under the target pixel's centre: target 2 of 4 over 8 source pixels gives
// 2.5 x 8 / 4 = 5. The cast truncates, which equals floor as positions are not negative.
std::int64_t sourceIndex(std::int64_t target, std::int64_t targetCount, std::int64_t sourceCount) {
  const double position = (static_cast<double>(target) + 0.5) * static_cast<double>(sourceCount) /
                          static_cast<double>(targetCount);
  return std::min(static_cast<std::int64_t>(position), sourceCount - 1);
}

std::uint8_t byteOfFloat(float value) {
  // NaN compares false both ways; it keeps nothing rather than reaching an undefined cast.
  if (!(value >= 0)) return 0;
  // Infinity ends here too, so the cast below sees only values under 1; 0.5 becomes 127.5 and
  // rounds to 128.
  if (value >= 1) return 255;
  return static_cast<std::uint8_t>(std::round(static_cast<double>(value) * 255.0));
}

}  // namespace

std::vector<std::uint8_t> maskBytes(const vision::PixelBuffer& buffer, std::int64_t width,
                                    std::int64_t height, const SphericalVideoError& failure) {
  std::int64_t bytesPerPixel = 0;
  switch (buffer.format) {
    case vision::PixelFormat::oneComponent8: bytesPerPixel = 1; break;
    case vision::PixelFormat::oneComponent32Float: bytesPerPixel = sizeof(float); break;
    default: throw failure;
  }
  const std::int64_t W = buffer.width;
  const std::int64_t H = buffer.height;
  if (W < 1 || H < 1 || width < 1 || height < 1) throw failure;
  // The rows the buffer claims must lie in its memory.
  if (buffer.bytes.empty() || buffer.bytesPerRow < W * bytesPerPixel ||
      static_cast<std::uint64_t>(buffer.bytes.size()) <
          static_cast<std::uint64_t>((H - 1) * buffer.bytesPerRow + W * bytesPerPixel)) {
    // The last row needs its pixels but not its padding: 3 x 2 floats at 16 bytes per row need 16
    // + 12 = 28 bytes, not 32.
    throw failure;
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height), 0);
  // The column mapping is the same for every row, so it is worked out once.
  std::vector<std::int64_t> columns(static_cast<std::size_t>(width));
  for (std::int64_t x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] = sourceIndex(x, width, W);
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = buffer.bytes.data() + sourceIndex(y, height, H) * buffer.bytesPerRow;
    std::uint8_t* out = bytes.data() + y * width;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::int64_t sx = columns[static_cast<std::size_t>(x)];
      if (bytesPerPixel == 1) {
        out[x] = row[sx];
      } else {
        float value = 0;
        // Copied because the byte storage holds no float objects and the address may not be
        // aligned for one.
        std::memcpy(&value, row + sx * bytesPerPixel, sizeof value);
        out[x] = byteOfFloat(value);
      }
    }
  }
  return bytes;
}

}  // namespace nimbrel::inputprep
