// The SPZ section layout per splat, by version and SH degree: one definition for the CPU decoder,
// its inflate bound and the header readers of the GPU decoders.
#pragma once

#include <cstdint>

namespace nimbrel {

inline constexpr std::uint32_t kSPZMagic = 0x5053474Eu;  // "NGSP"

// Flags of 128 and above announce the LOD sections after the SH: one u16 child count and one u32
// child start per splat.
inline constexpr unsigned kSPZLodFlagThreshold = 0x80u;
inline constexpr std::uint64_t kSPZLodBytesPerSplat = 2 + 4;

// SH coefficients per colour channel beyond the base colour: 0, 3, 8, 15 for degrees 0 to 3; -1
// for a degree no version defines.
constexpr int spzCoefficientsForDegree(unsigned degree) {
  constexpr int kByDegree[4] = {0, 3, 8, 15};
  return degree <= 3 ? kByDegree[degree] : -1;
}

// Bytes of one splat in each section. Version 1 stores positions as three halves, later
// versions as three 24-bit fixed-point values; version 3 spends 4 bytes on a rotation.
struct SPZSectionBytes {
  std::uint64_t positions, alphas, colors, scales, rotations, sh;
};

constexpr SPZSectionBytes spzSectionBytesPerSplat(std::uint32_t version, int coefficients) {
  return {version == 1 ? 6u : 9u, 1, 3, 3, version == 3 ? 4u : 3u,
          3u * static_cast<std::uint64_t>(coefficients)};
}

// The header's length: 12 bytes for version 1, 16 for versions 2 and 3.
constexpr std::uint64_t spzHeaderBytes(std::uint32_t version) { return version == 1 ? 12 : 16; }

}  // namespace nimbrel
