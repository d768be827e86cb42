#include "app/splat/half.h"

#include <bit>

namespace nimbrel {

std::uint16_t floatToHalf(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;

  if (magnitude > 0x7F800000u) {
    // NaN: keep the upper payload bits and force the quiet bit so a payload never vanishes into
    // infinity.
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  }
  if (magnitude >= 0x477FF000u) {
    // 65520 is halfway between the largest half (65504) and 65536; the tie goes to the even
    // neighbour, which is past the range: infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  if (magnitude >= 0x38800000u) {
    // Normal half: rebias the exponent, then round the 13 dropped bits to nearest even. A carry
    // out of the mantissa correctly bumps the exponent.
    const std::uint32_t rebased = magnitude - 0x38000000u;
    const std::uint32_t rounded = rebased + 0x0FFFu + ((rebased >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | (rounded >> 13));
  }
  if (magnitude <= 0x33000000u) {
    // At or below 2^-25, half of the smallest subnormal: the tie rounds to even, which is zero.
    return static_cast<std::uint16_t>(sign);
  }
  // Subnormal half: the value in units of 2^-24 is the full mantissa shifted right.
  const std::uint32_t exponent = magnitude >> 23;
  const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t shift = 126u - exponent;  // 14 .. 24 here
  std::uint32_t result = mantissa >> shift;
  const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1u);
  if (remainder > halfway || (remainder == halfway && (result & 1u) != 0)) {
    ++result;  // may become 0x400, the smallest normal half, which is the right answer
  }
  return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1Fu) {
    // Infinity stays infinity; a NaN comes out quiet, as every hardware conversion makes it.
    const std::uint32_t quiet = mantissa != 0 ? 0x400000u : 0u;
    return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
  }
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) {
    return std::bit_cast<float>(sign);
  }
  // Subnormal half: normalise into a float exponent.
  std::uint32_t floatExponent = 113u;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --floatExponent;
  }
  mantissa &= 0x3FFu;
  return std::bit_cast<float>(sign | (floatExponent << 23) | (mantissa << 13));
}

}  // namespace nimbrel
