// IEEE 754 half-precision conversions shared by the CPU packers and the readers.
#pragma once

#include <cstdint>

namespace nimbrel {

// Round to nearest, ties to even; subnormal halves are produced, values from 65520 up become
// infinity, and NaN stays NaN (quiet, sign and upper payload bits kept).
std::uint16_t floatToHalf(float value);

// Exact widening, subnormals and infinities included; NaN keeps its payload and comes out quiet.
float halfToFloat(std::uint16_t bits);

}  // namespace nimbrel
