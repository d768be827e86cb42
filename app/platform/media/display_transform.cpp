/*
 * Reads six entries of a stored display matrix into doubles, measures the box a rectangle fills
 * under them, and redraws pictures by quarter turns and mirrorings. The measuring keeps the scale,
 * while the redrawing snaps the entries to -1, 0 or 1 first and returns the picture unchanged when
 * they do not fit or would change nothing. Both leave the translation out.
 */
#include "app/platform/media/display_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimbrel::media {

DisplayTransform displayTransformFromMatrix(const std::int32_t matrix[9]) {
  auto fixed16 = [](std::int32_t value) { return static_cast<double>(value) / 65536.0; };
  return {fixed16(matrix[0]), fixed16(matrix[1]), fixed16(matrix[3]),
          fixed16(matrix[4]), fixed16(matrix[6]), fixed16(matrix[7])};
}

TransformedSize transformedSize(const DisplayTransform& t, double width, double height) {
  double xs[4] = {0, t.a * width, t.c * height, t.a * width + t.c * height};
  double ys[4] = {0, t.b * width, t.d * height, t.b * width + t.d * height};
  auto [xMin, xMax] = std::minmax_element(xs, xs + 4);
  auto [yMin, yMax] = std::minmax_element(ys, ys + 4);
  return {std::abs(*xMax - *xMin), std::abs(*yMax - *yMin)};
}

namespace {

// The entries of the nearest signed permutation matrix, or none.
bool rightAngleEntries(const DisplayTransform& t, int& a, int& b, int& c, int& d) {
  // The root of the determinant is the uniform scale: entries 2, 0, 0, 2 give 4, then 2, and snap
  // to 1, 0, 0, 1. Written as a negated comparison so that NaN is turned down along with zero.
  double scale = std::sqrt(std::abs(t.a * t.d - t.b * t.c));
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  auto snap = [&](double value) {
    double unit = value / scale;
    if (std::abs(unit) < 0.1) return 0;
    if (std::abs(std::abs(unit) - 1) < 0.1) return unit > 0 ? 1 : -1;
    return 2;  // not a right angle
  };
  a = snap(t.a), b = snap(t.b), c = snap(t.c), d = snap(t.d);
  // An entry snapped to 2 counts as nonzero here, so the range check below must stay.
  bool axisAligned = (a != 0 && d != 0 && b == 0 && c == 0) || (a == 0 && d == 0 && b != 0 && c != 0);
  return axisAligned && std::abs(a) <= 1 && std::abs(b) <= 1 && std::abs(c) <= 1 && std::abs(d) <= 1;
}

}  // namespace

image::Image applyDisplayTransform(const image::Image& picture, const DisplayTransform& transform) {
  int a, b, c, d;
  if (!rightAngleEntries(transform, a, b, c, d) || (a == 1 && d == 1)) return picture;
  const std::int64_t w = picture.width, h = picture.height;
  const bool swapped = a == 0;
  image::Image out = image::makeImage(swapped ? h : w, swapped ? w : h, picture.channels);
  // Pixel centres map to pixel centres: x' = a x + c y, then the whole picture is moved so that
  // its smallest coordinate is 0.
  const std::int64_t xOffset = (a < 0 ? (w - 1) : 0) + (c < 0 ? (h - 1) : 0);
  const std::int64_t yOffset = (b < 0 ? (w - 1) : 0) + (d < 0 ? (h - 1) : 0);
  const int channels = picture.channels;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      // For a clockwise turn (0, 1, -1, 0) of a 3 x 2 picture xOffset is 1 and yOffset 0, so pixel
      // (0, 0) lands on (1, 0) and (2, 1) on (0, 2).
      std::int64_t outX = a * x + c * y + xOffset;
      std::int64_t outY = b * x + d * y + yOffset;
      std::memcpy(out.pixel(outX, outY), picture.pixel(x, y), static_cast<std::size_t>(channels));
    }
  }
  return out;
}

}  // namespace nimbrel::media
