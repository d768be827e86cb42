// A decoded picture's planes turned into R, G, B, A bytes with libswscale, for a player that shows
// frames as they come: one converter per stream, kept from frame to frame, used by one thread at
// a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace nimbrel::media {

// How the planes lie in memory (the layouts decoders hand to players).
enum class PlaneFormat {
  yuv420p, yuv422p, yuv420p10, nv12, nv21, p010, p016, uyvy, yuyv, gray8, gray16,
  argb, bgra, abgr, rgba, xrgb, bgrx, xbgr, rgbx,
};

// The matrix from Y'CbCr to R'G'B'; RGB and grey sources ignore it.
enum class YuvMatrix { bt601, bt709, bt2020 };

// One picture's planes, lent: nothing is copied or kept. Rows may be read a few bytes past
// `width` up to their stride (decoders' frames are padded so).
struct VideoPlanes {
  PlaneFormat format = PlaneFormat::yuv420p;
  int width = 0;
  int height = 0;
  std::array<const std::uint8_t*, 3> data{};
  std::array<int, 3> stride{};
  YuvMatrix matrix = YuvMatrix::bt601;
  bool fullRange = false;  // Y'CbCr on 0..255 rather than 16..235; grey is always read on 0..255
};

class RgbaConverter {
 public:
  RgbaConverter();
  ~RgbaConverter();
  RgbaConverter(const RgbaConverter&) = delete;
  RgbaConverter& operator=(const RgbaConverter&) = delete;

  // The byte distance of output rows for `width` pixels: `width` rounded up to 16 pixels, since
  // libswscale's vectorised writers may store whole groups of pixels past a row's last one.
  static int paddedStride(int width);

  // Writes the picture into `rows` (height rows `stride` bytes apart, stride at least
  // `paddedStride(width)`) as R, G, B, A bytes, A 255 unless the source carries alpha. Throws
  // MediaError for planes it cannot convert (no pixels, a stride too small, a failed scaler).
  void convert(const VideoPlanes& planes, std::uint8_t* rows, int stride);

 private:
  struct Scaler;
  std::unique_ptr<Scaler> scaler_;
};

}  // namespace nimbrel::media
