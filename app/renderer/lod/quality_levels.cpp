/*
 * Turns a level and a tier factor into render scale, LOD factor and splat budget. The tier factor
 * comes from the GPU families if one of them answered, otherwise from the compute device, and it
 * scales the budget alone. Callers work it out first and pass it to qualityLevel.
 */
#include "app/renderer/lod/quality_levels.h"

#include <algorithm>

namespace nimbrel {

namespace {

constexpr std::array<double, 5> kRenderScales = {0.5, 0.6, 0.7, 0.8, 0.9};
constexpr std::array<float, 5> kLodFactors = {0.12f, 0.2f, 0.3f, 0.45f, 0.65f};
constexpr std::array<double, 5> kBaseBudgets = {500'000, 750'000, 1'000'000, 1'250'000, 4'000'000};
constexpr double kMinBudget = 250'000;
// With factor 1.5, level 5 would reach 6,000,000 and is cut to this, while level 4 keeps
// 1,875,000.
constexpr double kMaxBudget = 4'500'000;
constexpr std::uint64_t kLargeGpuMemory = std::uint64_t{8} << 30;
constexpr std::uint32_t kLargeGpuComputeUnits = 40;

}  // namespace

int clampQualityLevel(int level) { return std::clamp(level, kMinQualityLevel, kMaxQualityLevel); }

double gpuTierFactor(const GpuFamilySupport& families) {
  double factor = 0.85;
  // Tested from the highest family down, so the first match wins. Apple 9 without the OS condition
  // falls through to the checks for lower families.
  if (families.osAtLeast15 && families.apple[9]) {
    factor = 1.5;
  } else if (families.apple[8]) {
    factor = 1.3;
  } else if (families.apple[7]) {
    factor = 1.1;
  } else if (families.apple[6] || families.apple[5]) {
    factor = 1.0;
  } else if (families.apple[4]) {
    factor = 0.95;
  } else if (families.apple[3]) {
    factor = 0.9;
  }
  // Only ever raises: 1.1 becomes 1.35, but 1.5 stays.
  if (families.mac2 && factor <= 1.35) factor = 1.35;
  return factor;
}

ComputeDeviceProfile computeDeviceProfile(const compute::Device& device) {
  return {device.type, device.globalMemoryBytes, device.computeUnits};
}

double deviceTierFactor(const ComputeDeviceProfile& device) {
  // A CPU device (PoCL) draws and sorts on the cores that also decode and cut: the lowest tier.
  if (device.type != compute::DeviceType::gpu) return 0.85;
  if (device.globalMemoryBytes >= kLargeGpuMemory && device.computeUnits >= kLargeGpuComputeUnits) return 1.5;
  return 1.35;
}

double gpuTierFactor(const GpuFamilySupport& families, const ComputeDeviceProfile& device) {
  const bool anyFamily =
      families.mac2 || std::find(families.apple.begin() + 3, families.apple.end(), true) != families.apple.end();
  return anyFamily ? gpuTierFactor(families) : deviceTierFactor(device);
}

std::array<std::uint32_t, 5> qualityBudgets(double tierFactor) {
  std::array<std::uint32_t, 5> budgets{};
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    budgets[i] =
        static_cast<std::uint32_t>(std::clamp(tierFactor * kBaseBudgets[i], kMinBudget, kMaxBudget));
  }
  return budgets;
}

QualityLevel qualityLevel(int level, double tierFactor) {
  // Clamping before the subtraction keeps the index within 0 to 4: level 0 gives 0, level 9 gives
  // 4.
  const auto i = static_cast<std::size_t>(clampQualityLevel(level) - 1);
  return {kRenderScales[i], kLodFactors[i], qualityBudgets(tierFactor)[i]};
}

}  // namespace nimbrel
