/*
 * Works out on the host which tiles a record reaches. overlappedTiles turns centre and extent into
 * a box of candidate tiles cut to the grid, and tileTaken then accepts or refuses each one by
 * comparing the record's quadratic form with a threshold from overlapLog.
 */
#include "orvane/engine/tile_overlap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane {

float overlapLog(float x) {
  if (std::isnan(x) || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  if (x == 0.0f) return -std::numeric_limits<float>::infinity();
  if (std::isinf(x)) return x;
  int e = 0;
  float m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  // Brings m to about 0.707 to 1.414, so that f is small enough for the polynomial. For 1, frexp
  // gives 0.5 and e = 1; doubling makes f = 0 and the result exactly 0.
  if (m < 0.70710678f) {
    m = m * 2.0f;
    e = e - 1;
  }
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float z = s * s;
  const float w = z * z;
  const float t1 = w * (0.40000972152f + w * 0.24279078841f);
  const float t2 = z * (0.66666662693f + w * 0.28498786688f);
  const float r = t2 + t1;
  const float hfsq = 0.5f * f * f;
  const float k = float(e);
  return k * 6.9313812256e-01f - ((hfsq - (s * (hfsq + r) + k * 9.0580006145e-06f)) - f);
}

bool tileTaken(const ProjectedSplatGpu& r, std::uint32_t tx, std::uint32_t ty) {
  const float cx = r.centre[0], cy = r.centre[1];
  const float a = r.conic[0], b = r.conic[1], c = r.conic[2];
  const float threshold = overlapLog(255.0f * r.opacity);
  constexpr float side = float(ORVANE_TILE_SIZE);
  const float X = side * float(tx), Y = side * float(ty);
  const bool outY = cy > Y + side || cy < Y;
  const bool outX = cx > X + side || cx < X;
  // Edges count as inside, so a centre on a tile corner takes all four tiles, and a zero opacity
  // with its threshold of minus infinity keeps its centre tile.
  if (!outX && !outY) return true;
  float ey0, sy, ex0, sx;
  if (cy < Y) ey0 = Y, sy = side;
  else ey0 = Y + side, sy = -side;
  if (cx < X) ex0 = X, sx = side;
  else ex0 = X + side, sx = -side;
  const float dx0 = cx - ex0, dy0 = cy - ey0;
  float t = 0, s = 0;
  // t is where the form is lowest along the horizontal edge facing the centre, s the same for the
  // vertical one. A vanishing divisor leaves the corner.
  if (outY && std::fabs(a * sx * sx) > 1e-20f)
    t = std::clamp((a * sx * dx0 + b * sx * dy0) / (a * sx * sx), 0.0f, 1.0f);
  if (outX && std::fabs(c * sy * sy) > 1e-20f)
    s = std::clamp((b * sy * dx0 + c * sy * dy0) / (c * sy * sy), 0.0f, 1.0f);
  const float dx = cx - (ex0 + t * sx), dy = cy - (ey0 + s * sy);
  const float power = 0.5f * (a * dx * dx + c * dy * dy) + b * dx * dy;
  return power <= threshold;  // NaN is not taken
}

std::vector<std::uint32_t> overlappedTiles(const ProjectedSplatGpu& r, std::uint32_t tilesX,
                                           std::uint32_t tilesY) {
  std::vector<std::uint32_t> tiles;
  const float cx = r.centre[0], cy = r.centre[1], ex = r.extent[0], ey = r.extent[1];
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(ex) || !std::isfinite(ey)) return tiles;
  if (tilesX == 0 || tilesY == 0) return tiles;
  // Floors as signed 64-bit integers, so far-off boxes neither wrap nor overflow.
  auto floorTile = [](float v) {
    const double f = std::floor(double(v * (1.0f / float(ORVANE_TILE_SIZE))));
    return std::int64_t(std::clamp(f, -1e12, 1e12));
  };
  const std::int64_t x0 = std::max<std::int64_t>(floorTile(cx - ex), 0);
  const std::int64_t y0 = std::max<std::int64_t>(floorTile(cy - ey), 0);
  const std::int64_t x1 = std::min<std::int64_t>(floorTile(cx + ex), std::int64_t(tilesX) - 1);
  const std::int64_t y1 = std::min<std::int64_t>(floorTile(cy + ey), std::int64_t(tilesY) - 1);
  // A box wholly off the grid ends up reversed: one ending at -23 gives x1 = -2 and x0 = 0.
  if (x1 < x0 || y1 < y0) return tiles;
  for (std::int64_t ty = y0; ty <= y1; ++ty)
    for (std::int64_t tx = x0; tx <= x1; ++tx)
      if (tileTaken(r, std::uint32_t(tx), std::uint32_t(ty)))
        tiles.push_back(std::uint32_t(tx) + std::uint32_t(ty) * tilesX);
  return tiles;
}

}  // namespace orvane
