// The GPU records that every splat decoder writes and the shaders read: their byte layouts are
// the interface between CPU code and shaders, so each offset is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

// Three IEEE half-precision floats, 6 bytes, no padding.
struct PackedHalf3 {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
};

// Four IEEE half-precision floats, 8 bytes, no padding.
struct PackedRGBHalf4 {
  std::uint16_t r = 0;
  std::uint16_t g = 0;
  std::uint16_t b = 0;
  std::uint16_t a = 0;
};

// One splat as the GPU sees it. An all-zero record is the placeholder of a rejected splat.
struct Splat {
  float position[3] = {0, 0, 0};  // packed float3, not padded to 16 bytes
  PackedRGBHalf4 color;           // linear colour (base colour clamped, raised to 2.2), alpha
  PackedHalf3 covA;               // Sxx, Sxy, Sxz
  PackedHalf3 covB;               // Syy, Syz, Szz
};

// A level-of-detail node; node i describes splat i of the parallel splat array.
struct CompactLodNode {
  std::uint16_t centerXHalf = 0;
  std::uint16_t centerYHalf = 0;
  std::uint16_t centerZHalf = 0;
  std::uint16_t sizeHalf = 0;
  std::uint16_t childCount = 0;  // 0 marks a leaf
  std::uint16_t reserved = 0;
  std::uint32_t childStart = 0;  // children are childStart .. childStart + childCount - 1
};

static_assert(sizeof(PackedHalf3) == 6);
static_assert(sizeof(PackedRGBHalf4) == 8);
static_assert(sizeof(Splat) == 32);
static_assert(offsetof(Splat, color) == 12);
static_assert(offsetof(Splat, covA) == 20);
static_assert(offsetof(Splat, covB) == 26);
static_assert(sizeof(CompactLodNode) == 16);
static_assert(offsetof(CompactLodNode, childCount) == 8);
static_assert(offsetof(CompactLodNode, childStart) == 12);

}  // namespace nimbrel
