// The viewer's five quality levels: render scale, LOD detail factor and splat budget, the budget
// scaled by how capable the GPU is.
#pragma once

#include <array>
#include <cstdint>

namespace nimbrel {

// What the device reports of the GPU families that scale the budget. Here every family check
// answers false (no such families on Linux drivers), which gives the factor 0.85.
struct GpuFamilySupport {
  bool osAtLeast15 = false;
  std::array<bool, 10> apple{};  // apple[k]: family Apple k (3 .. 9 are read)
  bool mac2 = false;
};

struct QualityLevel {
  double renderScale = 0;          // overrideRenderScale
  float lodQualityMultiplier = 0;  // lodQualityMultiplier
  std::uint32_t maxSplatBudget = 0;
  bool operator==(const QualityLevel&) const = default;
};

inline constexpr int kMinQualityLevel = 1;
inline constexpr int kMaxQualityLevel = 5;
inline constexpr int kLoadQualityLevel = 3;  // every load starts here

// Levels below 1 act as 1, above 5 as 5.
int clampQualityLevel(int level);
double gpuTierFactor(const GpuFamilySupport& families);
// Per level: factor x base budget, limited to 250,000 .. 4,500,000, truncated.
std::array<std::uint32_t, 5> qualityBudgets(double tierFactor);
// The three effects of `level` (clamped).
QualityLevel qualityLevel(int level, double tierFactor);

}  // namespace nimbrel
