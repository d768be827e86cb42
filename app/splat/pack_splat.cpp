#include "app/splat/pack_splat.h"

#include <cmath>

#include "app/splat/half.h"

namespace nimbrel {

namespace {

// True when v must reject the splat. NaN rejects too: a NaN centre would poison depth sorting and
// LOD bounds, so it is treated like an out-of-range value.
bool positionOutOfRange(float v) { return std::isnan(v) || std::fabs(v) > kSplatPositionLimit; }

float clampUnit(float v) {
  // NaN becomes 0, so it never reaches the power function.
  if (!(v > 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

}  // namespace

Splat packSplat(const std::array<float, 3>& position, const std::array<float, 3>& scale,
                const std::array<float, 4>& rotation, const std::array<float, 3>& color,
                float opacity) {
  Splat out{};
  if (positionOutOfRange(position[0]) || positionOutOfRange(position[1]) ||
      positionOutOfRange(position[2]) || scale[0] > kSplatScaleLimit ||
      scale[1] > kSplatScaleLimit || scale[2] > kSplatScaleLimit) {
    return out;
  }

  float s[3];
  for (int i = 0; i < 3; ++i) s[i] = scale[i] > 0.0f ? scale[i] : 0.0f;  // NaN and negatives -> 0

  float x = rotation[0];
  float y = rotation[1];
  float z = rotation[2];
  float w = rotation[3];
  float length = std::sqrt(x * x + y * y + z * z + w * w);
  if (!(length >= 1e-12f)) length = 1e-12f;
  x /= length;
  y /= length;
  z /= length;
  w /= length;
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  // A zero quaternion stays zero above; then the matrix below is the identity, which keeps the
  // splat axis-aligned instead of collapsing it.
  const float r[3][3] = {
      {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - w * z), 2.0f * (x * z + w * y)},
      {2.0f * (x * y + w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - w * x)},
      {2.0f * (x * z - w * y), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)},
  };
  float m[3][3];
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) m[row][col] = r[row][col] * s[col];
  }
  auto sigma = [&](int a, int b) {
    return m[a][0] * m[b][0] + m[a][1] * m[b][1] + m[a][2] * m[b][2];
  };

  for (int i = 0; i < 3; ++i) out.position[i] = position[i];
  out.color.r = floatToHalf(powf(clampUnit(color[0]), 2.2f));
  out.color.g = floatToHalf(powf(clampUnit(color[1]), 2.2f));
  out.color.b = floatToHalf(powf(clampUnit(color[2]), 2.2f));
  out.color.a = floatToHalf(opacity > 0.0f ? opacity : 0.0f);
  out.covA = {floatToHalf(sigma(0, 0)), floatToHalf(sigma(0, 1)), floatToHalf(sigma(0, 2))};
  out.covB = {floatToHalf(sigma(1, 1)), floatToHalf(sigma(1, 2)), floatToHalf(sigma(2, 2))};
  return out;
}

}  // namespace nimbrel
