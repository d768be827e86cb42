/*
 * Pins the numbers of the quality levels: the settings that come out of each level, the factor
 * chosen from the GPU families, and the limits on the budgets. The factor goes into the level and
 * budget functions as a plain argument, so the cases need no GPU.
 */
#include "app/renderer/quality_levels.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(QualityLevels, LevelsClampAndCarryTheirSettings) {
  const double factor = gpuTierFactor({});
  struct Case {
    int level;
    QualityLevel expected;
  };
  // At 0.85 level 3 gets 850,000, which is 0.85 x 1,000,000; the rows -3 and 9 must equal levels 1
  // and 5.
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
  GpuFamilySupport mac2 = apple9;
  mac2.osAtLeast15 = false;
  mac2.mac2 = true;
  // Families 8 and 9 are still set in this copy, so 1.35 instead of 1.3 shows that mac2 is decided
  // before family 8.
  EXPECT_EQ(gpuTierFactor(mac2), 1.35);
  GpuFamilySupport old;
  old.apple[3] = true;
  EXPECT_EQ(gpuTierFactor(old), 0.9);
}

TEST(QualityLevels, BudgetsAreLimited) {
  using B = std::array<std::uint32_t, 5>;
  // The last base is 4,000,000: 1.35 x 4,000,000 = 5,400,000, cut to 4,500,000.
  EXPECT_EQ(qualityBudgets(1.35), (B{675'000, 1'012'500, 1'350'000, 1'687'500, 4'500'000}));
  EXPECT_EQ(qualityBudgets(1.5), (B{750'000, 1'125'000, 1'500'000, 1'875'000, 4'500'000}));
  // Level 4 would get 0.1 x 1,250,000 = 125,000 and is raised to 250,000, while level 5 keeps its
  // 400,000.
  EXPECT_EQ(qualityBudgets(0.1), (B{250'000, 250'000, 250'000, 250'000, 400'000}));
}

}  // namespace
}  // namespace nimbrel
