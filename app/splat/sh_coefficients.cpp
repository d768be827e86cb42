/*
 * Checks that a float array holds exactly the size its splat count and degree call for, then
 * converts each value to half precision. Either input order comes out interleaved by colour. A
 * refused degree or negative count returns none without a log line.
 */
#include "app/splat/sh_coefficients.h"

#include <ostream>
#include <string>

#include "app/splat/half.h"

namespace nimbrel {

namespace {

// Digits come out lowest first, so each goes in at the front; the do-while lets 0 print as "0".
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

int shCoefficientsPerChannel(int degree) {
  switch (degree) {
    case 1: return 3;
    case 2: return 8;
    case 3: return 15;
    default: return 0;
  }
}

std::optional<std::vector<std::uint16_t>> packSHCoefficientsToHalves(
    int degree, std::span<const float> coefficients, std::int64_t count, bool channelPlanar,
    std::ostream& log) {
  // A negative count must stop here: cast to unsigned below, it would become a huge one.
  if (degree < 1 || degree > 3 || count < 0) return std::nullopt;
  const std::uint64_t perSplat = static_cast<std::uint64_t>(shCoefficientsPerChannel(degree)) * 3u;
  // Wide enough that count x 45 never wraps, so the message always names the true figure.
  const unsigned __int128 expected = static_cast<unsigned __int128>(count) * perSplat;
  if (expected != coefficients.size()) {
    log << "SH: size mismatch. expected " << decimal(expected) << " floats, got "
        << coefficients.size() << '\n';
    return std::nullopt;
  }
  std::vector<std::uint16_t> halves(coefficients.size());
  const std::size_t k = perSplat / 3u;
  for (std::size_t splat = 0; splat < static_cast<std::size_t>(count); ++splat) {
    const float* in = coefficients.data() + splat * perSplat;
    std::uint16_t* out = halves.data() + splat * perSplat;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t channel = 0; channel < 3; ++channel) {
        // For degree 1, k = 3, green of coefficient 2 is in[5] when planar and in[7] when
        // interleaved; both land in out[7].
        const float value = channelPlanar ? in[channel * k + c] : in[c * 3 + channel];
        out[c * 3 + channel] = floatToHalf(value);
      }
    }
  }
  return halves;
}

}  // namespace nimbrel
