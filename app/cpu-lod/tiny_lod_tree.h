// The pieces behind tiny_lod_build_cpu, exposed so tests can check them against references.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/cpu-lod/tiny_lod_build.h"

namespace nimbrel {

// Eigenvalues of the symmetric matrix (xx, xy, xz / yy, yz / zz) in closed form, single
// precision; a diagonal matrix gives its diagonal in place.
std::array<float, 3> tinyLodEigenvalues(const std::array<float, 6>& cov);

// Knud Thomsen's ellipsoid surface area from standard deviations, each raised to 1e-5 first.
float tinyLodArea(float s1, float s2, float s3);

// Widens the feature size of merged nodes whose opacity went above 1.
float tinyLodOpacityBoost(float opacity);

// The splat opacity written for a node: clamped to [0.0001, 1], above 1 squeezed into [1, 2].
float tinyLodOutputOpacity(float opacity);

// Float to IEEE half with ties away from zero; NaN and magnitudes from 65520 become infinity
// of their sign, magnitudes below 2^-25 a signed zero.
std::uint16_t tinyLodFloatToHalf(float value);

// Float to IEEE half, nearest with ties to even (the platform's rounding); NaN stays NaN.
std::uint16_t tinyLodFloatToHalfNearestEven(float value);

// Exact widening of a half.
float tinyLodHalfToFloat(std::uint16_t bits);

}  // namespace nimbrel

namespace nimbrel {

// The renderer's fallback when the native build fails for a reason other than memory or an
// exception: the same tree over 32-byte records with every splat kept (no covariance limit), equal
// feature sizes in input order, the first cell exponent in double precision, and halves rounded
// to nearest even. Statuses and the output record as tiny_lod_build_cpu.
std::int32_t tinyLodBuildFallback(const void* splats, std::uint32_t count, const std::uint16_t* sh,
                                  std::uint32_t shCoefficients, TinyLodOutput* output, float lodBase);

// The same fallback over the leaves the device computed: `count` leaf records of
// app/splat/tiny_lod_leaf_layout.h, of which only the named words are read; leaf i is splat i. The
// output splats are 32-byte records made from the leaves' values.
std::int32_t tinyLodBuildFallbackFromLeaves(const void* leaves, std::uint32_t count, const std::uint16_t* sh,
                                            std::uint32_t shCoefficients, TinyLodOutput* output, float lodBase);

// The leaf records of `count` 32-byte splats as the device writes them, computed on the CPU (the
// words not named by the layout zero): the reference of the device's leaf pass.
std::vector<std::byte> tinyLodLeafRecords(const void* splats, std::uint32_t count);

}  // namespace nimbrel
