/*
 * Turns arrays of splat property values into the byte blocks of the RAD encodings, and appends
 * little-endian integers to a growing buffer. Except for the quaternion encoder, each block
 * encoder sizes its output with planeSize and then lets forEachPlanar pair read and write indices,
 * so the change from splat order to component planes is made in one place and a lambda only
 * decides the bytes of one value. Nothing is kept between calls. Spans are indexed by components
 * and count, not by their own size, so the caller must supply at least that many values.
 */
#include "app/rad-export/rad_encoders.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "app/splat/half.h"

namespace nimbrel {

namespace {

// Both factors are widened before the multiplication, so the product is not limited to the range
// of int. Neither may be negative, since the cast would make it a huge size.
std::size_t planeSize(int components, std::int64_t count) {
  return static_cast<std::size_t>(components) * static_cast<std::size_t>(count);
}

// Runs fn(value, outputIndex) over values in splat-major order, writing component planes.
template <typename Fn>
void forEachPlanar(int components, std::int64_t count, Fn&& fn) {
  const auto n = static_cast<std::size_t>(count);
  const auto c = static_cast<std::size_t>(components);
  // Components form the outer loop, so output indices rise by one from 0, an order encodeR8Delta
  // depends on. Two components of three splats read 0, 2, 4, 1, 3, 5 and write 0 to 5.
  for (std::size_t comp = 0; comp < c; ++comp) {
    for (std::size_t i = 0; i < n; ++i) fn(i * c + comp, comp * n + i);
  }
}

// A zero range returns early, as the division would otherwise give NaN or infinity. Values outside
// min..max are clamped to the end codes.
std::uint8_t r8Code(float v, float min, float max) {
  const float range = max - min;
  if (range == 0.0f) return 0;
  return clampRoundToByte((v - min) / range * 255.0f);
}

}  // namespace

std::uint8_t clampRoundToByte(float value) {
  const float r = std::round(value);
  if (!(r >= 0.0f)) return 0;  // negative or NaN
  // Both limits are tested before the cast, because converting a float outside the byte's range is
  // undefined.
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> encodeF32LeBytes(std::span<const float> values, int components,
                                           std::int64_t count) {
  const std::size_t total = planeSize(components, count);
  std::vector<std::uint8_t> out(total * 4);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const auto bits = std::bit_cast<std::uint32_t>(values[in]);
    // The four bytes of a value lie total apart. For two splats of three components total is 6, so
    // y of splat 1 (in 4, at 3) fills bytes 3, 9, 15 and 21.
    for (std::size_t b = 0; b < 4; ++b) out[b * total + at] = static_cast<std::uint8_t>(bits >> (8 * b));
  });
  return out;
}

std::vector<std::uint8_t> encodeF16(std::span<const float> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 2);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const std::uint16_t h = floatToHalf(values[in]);
    out[2 * at] = static_cast<std::uint8_t>(h);
    out[2 * at + 1] = static_cast<std::uint8_t>(h >> 8);
  });
  return out;
}

std::vector<std::uint8_t> encodeR8(std::span<const float> values, int components,
                                   std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  forEachPlanar(components, count,
                [&](std::size_t in, std::size_t at) { out[at] = r8Code(values[in], min, max); });
  return out;
}

std::vector<std::uint8_t> encodeR8Delta(std::span<const float> values, int components,
                                        std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  const auto n = static_cast<std::size_t>(count);
  std::uint8_t previous = 0;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    if (at % n == 0) previous = 0;  // every plane starts from code 0
    const std::uint8_t q = r8Code(values[in], min, max);
    // The difference wraps modulo 256, so a falling code still fits: 5 after 12 is -7, stored as
    // 249, and adding 12 modulo 256 gives 5 again.
    out[at] = static_cast<std::uint8_t>(q - previous);
    previous = q;
  });
  return out;
}

std::vector<std::uint8_t> encodeS8(std::span<const float> values, int components,
                                   std::int64_t count, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  // A property that is zero throughout has max 0; dividing by 1 instead keeps its codes at 0
  // rather than NaN.
  const float m = max == 0.0f ? 1.0f : max;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    float q = std::round(values[in] / m * 127.0f);
    // NaN is caught first because clamp would pass it on to the integer cast. Code -128 is never
    // written, so the range is symmetric.
    q = std::isnan(q) ? 0.0f : std::clamp(q, -127.0f, 127.0f);
    out[at] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  });
  return out;
}

std::vector<std::uint8_t> encodeLn0R8(std::span<const float> values, int components,
                                      std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  const float range = max - min;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const float v = values[in];
    // Returning early leaves the zero the vector was filled with. NaN fails this test and the next
    // one, and goes on to the quantiser.
    if (v <= 0.0f) return;  // byte 0
    const float l = std::log(v);
    if (l <= -30.0f) return;
    float q = range == 0.0f ? 0.0f : std::round((l - min) / range * 254.0f);
    if (!(q < 254.0f)) q = 254.0f;  // NaN and overflow both land on the top code
    // A positive scale below min gets byte 1, not 0, so it stays distinct from a scale of zero.
    if (q < 0.0f) q = 0.0f;
    out[at] = static_cast<std::uint8_t>(1.0f + q);
  });
  return out;
}

std::vector<std::uint8_t> encodeU16(std::span<const std::uint16_t> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 2);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    // Unlike in encodeF32LeBytes, the bytes of one value stay side by side here, low byte first on
    // any host.
    out[2 * at] = static_cast<std::uint8_t>(values[in]);
    out[2 * at + 1] = static_cast<std::uint8_t>(values[in] >> 8);
  });
  return out;
}

std::vector<std::uint8_t> encodeU32(std::span<const std::uint32_t> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 4);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * at + b] = static_cast<std::uint8_t>(values[in] >> (8 * b));
  });
  return out;
}

std::array<std::uint8_t, 3> octahedralEncode(std::span<const float> quat) {
  float x = quat[0], y = quat[1], z = quat[2], w = quat[3];
  // A quaternion and its negation are the same rotation. Choosing the one with w at or above 0
  // keeps theta within 0 to pi/2, so the doubled angle fits the third byte.
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  // Rounding can leave w slightly above 1, where acos gives NaN. A NaN w counts as 1, which means
  // no rotation.
  float wc = std::isnan(w) ? 1.0f : std::min(w, 1.0f);
  wc = std::max(wc, 0.0f);
  const float theta = std::acos(wc);
  const float s = std::sin(theta);
  float ax = 1.0f, ay = 0.0f, az = 0.0f;
  // The vector part of a unit quaternion is the axis times sin(theta). Near zero the division
  // would only magnify noise, so the default x axis stays.
  if (!(std::fabs(s) < 1e-6f)) {
    ax = x / s;
    ay = y / s;
    az = z / s;
  }
  // Dividing by the sum of absolute values projects the axis onto an octahedron, whose upper half
  // flattens to the diamond |px| + |py| <= 1.
  float n = std::fabs(ax) + std::fabs(ay) + std::fabs(az);
  // A quaternion with a real angle but no vector part (not normalised, e.g. (0, 0, 0, 0.5)) has
  // no axis to project: take the same fallback axis as the identity instead of dividing by 0.
  if (!(n > 0.0f) || !std::isfinite(n)) {
    ax = 1.0f;
    ay = 0.0f;
    az = 0.0f;
    n = 1.0f;
  }
  float px = ax / n, py = ay / n;
  // The lower half is folded into the corners outside that diamond: axis (0, 0, -1) has px = py =
  // 0 and lands on (1, 1). Both results are computed before either is assigned, since each needs
  // the other's old value.
  if (az < 0.0f) {
    const float fx = (px >= 0.0f ? 1.0f : -1.0f) * (1.0f - std::fabs(py));
    const float fy = (py >= 0.0f ? 1.0f : -1.0f) * (1.0f - std::fabs(px));
    px = fx;
    py = fy;
  }
  // Coordinates from -1..1 map to 0..255, so 0 gives 127.5 and rounds to 128. Theta is half the
  // rotation angle, hence the doubling.
  return {clampRoundToByte((px + 1.0f) * 0.5f * 255.0f),
          clampRoundToByte((py + 1.0f) * 0.5f * 255.0f),
          clampRoundToByte((theta + theta) / kRADOctPi * 255.0f)};
}

// Reads four floats per splat, so quats must hold at least 4 * count values.
std::vector<std::uint8_t> encodeOct88R8(std::span<const float> quats, std::int64_t count) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const auto b = octahedralEncode(quats.subspan(4 * i, 4));
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i));
  }
  return out;
}

// Bytes go after what the buffer already holds; shifting makes the order independent of the host.
void appendUInt32LE(std::uint32_t value, std::vector<std::uint8_t>& buffer) {
  for (int b = 0; b < 4; ++b) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

void appendUInt64LE(std::uint64_t value, std::vector<std::uint8_t>& buffer) {
  for (int b = 0; b < 8; ++b) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

}  // namespace nimbrel
