// The viewer's five quality levels: render scale, LOD detail factor and splat budget, the budget
// scaled by how capable the GPU is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/compute/device.h"

namespace nimbrel {

// What the device reports of the GPU families that scale the budget. Linux drivers know no such
// families, so every check answers false here and the compute device's profile decides instead.
struct GpuFamilySupport {
  bool osAtLeast15 = false;
  std::array<bool, 10> apple{};  // apple[k]: family Apple k (3 .. 9 are read)
  bool mac2 = false;
};

// What the budgets read of the OpenCL device the renderer computes on. No type: no device known.
struct ComputeDeviceProfile {
  std::optional<compute::DeviceType> type;
  std::uint64_t globalMemoryBytes = 0;
  std::uint32_t computeUnits = 0;
};
ComputeDeviceProfile computeDeviceProfile(const compute::Device& device);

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
// The factor of the first family the device supports (0.85 for none), raised to 1.35 on Mac 2.
double gpuTierFactor(const GpuFamilySupport& families);
// The factor of an OpenCL device: 0.85 unless it is a GPU; a GPU gets 1.35, and 1.5 with at least
// 8 GiB of global memory and 40 compute units.
double deviceTierFactor(const ComputeDeviceProfile& device);
// The families' factor when any family answered, else the device's.
double gpuTierFactor(const GpuFamilySupport& families, const ComputeDeviceProfile& device);
// Per level: factor x base budget, limited to 250,000 .. 4,500,000, truncated.
std::array<std::uint32_t, 5> qualityBudgets(double tierFactor);
// The three effects of `level` (clamped).
QualityLevel qualityLevel(int level, double tierFactor);

}  // namespace nimbrel
