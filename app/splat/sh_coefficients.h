// Spherical-harmonics coefficients as the draw reads them: per splat (degree + 1)^2 - 1
// coefficients, each red, green, blue, as half-precision floats.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

namespace nimbrel {

// Coefficients per colour channel beyond the base colour: 0, 3, 8, 15 for degrees 0 .. 3.
int shCoefficientsPerChannel(int degree);

// The half-precision array, or none: none when degree < 1; when coefficients does not hold
// count x K x 3 floats, "SH: size mismatch. expected E floats, got A" goes to `log` and none is
// returned. channelPlanar says each splat's values come as all its red coefficients, then all
// green, then all blue; otherwise red, green, blue per coefficient. The output is always the
// latter. Degrees above 3 are refused like a size mismatch would be (they have no layout).
std::optional<std::vector<std::uint16_t>> packSHCoefficientsToHalves(
    int degree, std::span<const float> coefficients, std::int64_t count, bool channelPlanar,
    std::ostream& log);

}  // namespace nimbrel
