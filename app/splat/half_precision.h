/* IEEE 754 half-precision conversions on raw bits, in the common subset of C++ and OpenCL C, so a
 * kernel rounds to half exactly as the CPU readers do (app/splat/half.h): round to nearest,
 * ties to even; subnormal halves produced; 65520 and above become infinity; NaN stays a quiet NaN
 * with its sign and upper payload bits. No half type is needed, so devices without half
 * arithmetic run it too. */
#ifndef NIMBREL_HALF_PRECISION_H
#define NIMBREL_HALF_PRECISION_H

/* Helpers a kernel file may leave unused: the joined library is one translation unit, where an
 * unused static function would be a warning, and warnings fail the build. */
#ifndef NIMBREL_SHADER_HELPER
#define NIMBREL_SHADER_HELPER static inline __attribute__((unused))
#endif

/* Float bits to half bits. */
NIMBREL_SHADER_HELPER unsigned int nimbrel_half_bits_from_float_bits(unsigned int bits) {
  const unsigned int sign = (bits >> 16) & 0x8000u;
  const unsigned int magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu);
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;
  if (magnitude >= 0x38800000u) {
    const unsigned int rebased = magnitude - 0x38000000u;
    const unsigned int rounded = rebased + 0x0FFFu + ((rebased >> 13) & 1u);
    return sign | (rounded >> 13);
  }
  if (magnitude <= 0x33000000u) return sign;
  {
    const unsigned int exponent = magnitude >> 23;
    const unsigned int mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    const unsigned int shift = 126u - exponent;
    unsigned int result = mantissa >> shift;
    const unsigned int remainder = mantissa & ((1u << shift) - 1u);
    const unsigned int halfway = 1u << (shift - 1u);
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0u)) ++result;
    return sign | result;
  }
}

/* Half bits (low 16 bits) to float bits, exactly. */
NIMBREL_SHADER_HELPER unsigned int nimbrel_float_bits_from_half_bits(unsigned int bits) {
  const unsigned int sign = (bits & 0x8000u) << 16;
  const unsigned int exponent = (bits >> 10) & 0x1Fu;
  unsigned int mantissa = bits & 0x3FFu;
  if (exponent == 0x1Fu) return sign | 0x7F800000u | (mantissa != 0u ? 0x400000u : 0u) | (mantissa << 13);
  if (exponent != 0u) return sign | ((exponent + 112u) << 23) | (mantissa << 13);
  if (mantissa == 0u) return sign;
  {
    unsigned int floatExponent = 113u;
    while ((mantissa & 0x400u) == 0u) {
      mantissa <<= 1;
      --floatExponent;
    }
    return sign | (floatExponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
}

#endif
