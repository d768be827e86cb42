// The trainer's random draws, written out over the standard 32-bit Mersenne Twister, whose output
// sequence the C++ standard fixes. The standard distributions are left unspecified by the
// standard, so seeded runs would differ between standard libraries; these do not.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace orvane {

// One generator output times 2^-32, in single precision.
inline float uniformFloat(std::mt19937& rng) { return static_cast<float>(rng()) * 0x1p-32f; }

// Two outputs a, b as (a + b * 2^32) * 2^-64, in double precision.
inline double uniformDouble64(std::mt19937& rng) {
  const double a = static_cast<double>(rng());
  const double b = static_cast<double>(rng());
  return (a + b * 4294967296.0) * 0x1p-64;
}

// Normal draws by the polar method: each pair of accepted uniforms gives two values, the second
// kept for the next draw.
class NormalDraws {
 public:
  NormalDraws(float mean, float deviation) : mean_(mean), deviation_(deviation) {}

  float operator()(std::mt19937& rng) {
    if (hasCached_) {
      hasCached_ = false;
      return mean_ + deviation_ * cached_;
    }
    float u, v, s;
    do {
      u = 2.0f * uniformFloat(rng) - 1.0f;
      v = 2.0f * uniformFloat(rng) - 1.0f;
      s = u * u + v * v;
    } while (s > 1.0f || s == 0.0f);
    const float f = std::sqrt(-2.0f * std::log(s) / s);
    cached_ = v * f;
    hasCached_ = true;
    return mean_ + deviation_ * (u * f);
  }

 private:
  float mean_;
  float deviation_;
  float cached_ = 0;
  bool hasCached_ = false;
};

}  // namespace orvane
