/*
 * Pins down how a quality level and a device's tier factor turn into LOD settings and splat
 * budgets. The factor comes from the GPU families when one answers and otherwise from the compute
 * device's type, memory and unit count; budgets are then a base per level times that factor, held
 * within limits. The expected numbers are exact, so changing a base, factor or limit means
 * changing them here too.
 */
#include "app/renderer/lod/quality_levels.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(QualityLevels, LevelsClampAndCarryTheirSettings) {
  // With no family set the factor is 0.85, so level 3's budget is 1'000'000 * 0.85 = 850'000.
  const double factor = gpuTierFactor({});
  struct Case {
    int level;
    QualityLevel expected;
  };
  // Levels outside 1 to 5 take the nearest end: -3 and 0 read as level 1, 9 as level 5.
  const Case cases[] = {
      {-3, {0.5, 0.12f, 425'000}},  {0, {0.5, 0.12f, 425'000}},   {1, {0.5, 0.12f, 425'000}},
      {2, {0.6, 0.2f, 637'500}},    {3, {0.7, 0.3f, 850'000}},    {4, {0.8, 0.45f, 1'062'500}},
      {5, {0.9, 0.65f, 3'400'000}}, {9, {0.9, 0.65f, 3'400'000}},
  };
  for (const Case& c : cases) EXPECT_EQ(qualityLevel(c.level, factor), c.expected) << c.level;
}

TEST(QualityLevels, TierFactorFollowsTheFamilies) {
  EXPECT_EQ(gpuTierFactor({}), 0.85);  // what every device answers here
  GpuFamilySupport apple9;
  apple9.apple[9] = true;
  apple9.apple[8] = true;
  EXPECT_EQ(gpuTierFactor(apple9), 1.3);  // without the newer system, family 8 decides
  apple9.osAtLeast15 = true;
  EXPECT_EQ(gpuTierFactor(apple9), 1.5);
  // The copy keeps families 8 and 9 set, so 1.35 shows that mac2 outranks family 8's 1.3.
  GpuFamilySupport mac2 = apple9;
  mac2.osAtLeast15 = false;
  mac2.mac2 = true;
  EXPECT_EQ(gpuTierFactor(mac2), 1.35);
  GpuFamilySupport old;
  old.apple[3] = true;
  EXPECT_EQ(gpuTierFactor(old), 0.9);
}

TEST(QualityLevels, TheComputeDeviceDecidesWhenNoFamilyAnswers) {
  using compute::DeviceType;
  // 64 bits wide, since 64 * GiB would not fit in 32.
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    ComputeDeviceProfile device;
    double factor;
  };
  // Both limits are inclusive and both must be met: one byte under 8 GiB, or 39 units instead of
  // 40, drops a GPU from 1.5 to 1.35.
  const Case cases[] = {
      {"no device", {}, 0.85},
      {"PoCL on a large machine", {DeviceType::cpu, 64 * GiB, 64}, 0.85},
      {"a small integrated GPU", {DeviceType::gpu, 2 * GiB, 24}, 1.35},
      {"a GPU whose driver tells nothing", {DeviceType::gpu, 0, 0}, 1.35},
      {"many units, too little memory", {DeviceType::gpu, 8 * GiB - 1, 80}, 1.35},
      {"much memory, too few units", {DeviceType::gpu, 16 * GiB, 39}, 1.35},
      {"a large GPU at both limits", {DeviceType::gpu, 8 * GiB, 40}, 1.5},
      {"a larger one", {DeviceType::gpu, 24 * GiB, 128}, 1.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deviceTierFactor(c.device), c.factor) << c.name;
    EXPECT_EQ(gpuTierFactor(GpuFamilySupport{}, c.device), c.factor) << c.name;
  }
  // A family that answers keeps the families' table.
  GpuFamilySupport apple3;
  apple3.apple[3] = true;
  // This device alone would give 1.5.
  EXPECT_EQ(gpuTierFactor(apple3, {DeviceType::gpu, 24 * GiB, 128}), 0.9);
  GpuFamilySupport mac2;
  mac2.mac2 = true;
  EXPECT_EQ(gpuTierFactor(mac2, {DeviceType::cpu, 0, 0}), 1.35);
}

TEST(QualityLevels, BudgetsAreLimited) {
  using B = std::array<std::uint32_t, 5>;
  // The fifth budget would be 4'000'000 * 1.35 = 5'400'000, so the upper limit of 4'500'000
  // applies.
  EXPECT_EQ(qualityBudgets(1.35), (B{675'000, 1'012'500, 1'350'000, 1'687'500, 4'500'000}));
  EXPECT_EQ(qualityBudgets(1.5), (B{750'000, 1'125'000, 1'500'000, 1'875'000, 4'500'000}));
  // Level 4 would get 1'250'000 * 0.1 = 125'000 and is raised to the floor of 250'000; level 5's
  // 400'000 is already above it.
  EXPECT_EQ(qualityBudgets(0.1), (B{250'000, 250'000, 250'000, 250'000, 400'000}));
}

}  // namespace
}  // namespace nimbrel
