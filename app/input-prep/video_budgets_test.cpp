/*
 * Checks the budget arithmetic, the exact warning texts and the progress scaling with plain
 * numbers; no video is opened. The 360 warning test changes one settings and one result object
 * step by step, so each of its checks depends on the assignments before it and the blocks cannot
 * be reordered freely. The progress test records the fractions that reach the inner handler and
 * compares them with the expected range.
 */
#include "app/input-prep/video_budgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel::inputprep {
namespace {

using records::PreparedSphericalResolutionLimit;
using records::SphericalFramesPerSecond;
using records::SphericalPoseCount;

// Covers both budgets with different divisors. The fourth row is 7200 / (16 x 4) = 112.5, which
// shows that the result is not rounded to whole seconds.
TEST(VideoBudgets, SphericalTimeBudgetTable) {
  const struct {
    PreparedSphericalResolutionLimit resolution;
    SphericalPoseCount poses;
    SphericalFramesPerSecond rate;
    double seconds;
  } cases[] = {
      {PreparedSphericalResolutionLimit::detail1024, SphericalPoseCount::eight, SphericalFramesPerSecond::two, 900},
      {PreparedSphericalResolutionLimit::balanced768, SphericalPoseCount::twelve, SphericalFramesPerSecond::three, 400},
      {PreparedSphericalResolutionLimit::full1600, SphericalPoseCount::eight, SphericalFramesPerSecond::two, 450},
      {PreparedSphericalResolutionLimit::full1600, SphericalPoseCount::sixteen, SphericalFramesPerSecond::four, 112.5},
      {PreparedSphericalResolutionLimit::detail1024, SphericalPoseCount::sixteen, SphericalFramesPerSecond::three, 300},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(sphericalMaximumDurationSeconds(c.resolution, c.poses, c.rate), c.seconds);
  }
}

TEST(VideoBudgets, SmallestPositiveLimitIgnoresAbsentZeroNegativeAndInfinite) {
  const double infinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(smallestPositiveDurationLimit(600, 300), 300);
  EXPECT_EQ(smallestPositiveDurationLimit(600, std::nullopt), 600);
  EXPECT_EQ(smallestPositiveDurationLimit(0, std::nullopt), std::nullopt);
  EXPECT_EQ(smallestPositiveDurationLimit(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(smallestPositiveDurationLimit(infinity, 45), 45);
  EXPECT_EQ(smallestPositiveDurationLimit(-5, 20), 20);
  // NaN compares false with every number, so it has to be dropped before the minimum is taken or
  // it could end up as the result.
  EXPECT_EQ(smallestPositiveDurationLimit(std::nan(""), 20), 20);
}

TEST(VideoBudgets, DurationTexts) {
  const std::pair<double, const char*> cases[] = {
      {0, "0s"}, {59.99, "59s"}, {60, "1m 0s"}, {125.7, "2m 5s"}, {3725, "62m 5s"}};
  // 59.99 must stay "59s": rounding to the nearest second would move it into the minute form. 3725
  // s is 62 x 60 + 5, with the minutes running past an hour.
  for (auto [seconds, text] : cases) EXPECT_EQ(formattedDurationText(seconds), text) << seconds;
}

TEST(VideoBudgets, OrdinaryVideoWarning) {
  EXPECT_EQ(cappedVideoExtractionWarning("/in/walk.mov", 1800.5, 600),
            std::vector<std::string>{
                "Capped video extraction for walk.mov to the first 10m 0s of the 30m 0s video."});
  // Half a millisecond lies within the tolerance, so this counts as a complete extraction.
  EXPECT_TRUE(cappedVideoExtractionWarning("/in/walk.mov", 600.0005, 600).empty());
  EXPECT_TRUE(cappedVideoExtractionWarning("/in/walk.mov", 600, 600).empty());
}

TEST(VideoBudgets, SphericalWarningNamesTheTighterLimit) {
  records::SphericalExtractionSettings settings;
  settings.framesPerSecond = 2;
  settings.selectedViewCount = 8;
  settings.maximumSampleCount = 7200;  // 900 frame sets: 450 s
  SphericalExtractionResult result;
  result.sourceDurationSeconds = 1200;
  result.maximumSampleCount = 7200;

  settings.maximumDurationSeconds = 300;  // the user's cap is tighter
  result.processedDurationSeconds = 300;
  // The cap of 300 s is below the 450 s that the samples allow, so the text speaks of the duration
  // and leaves out the sample limit.
  EXPECT_EQ(cappedSphericalExtractionWarnings(result, settings),
            std::vector<std::string>{"Capped 360 extraction to the first 5m 0s of the 20m 0s video."});

  // With no user cap only the sample limit can explain the cut: 450 s x 2 frame sets x 8 views =
  // 7200 images.
  settings.maximumDurationSeconds.reset();
  result.processedDurationSeconds = 450;
  EXPECT_EQ(cappedSphericalExtractionWarnings(result, settings),
            std::vector<std::string>{
                "Capped 360 extraction to 7m 30s (900 frame sets) because structure-from-motion "
                "accepts at most 7200 input images with 8 poses/frame at 2 FPS."});

  // A cap looser than the sample budget: the budget is named.
  settings.maximumDurationSeconds = 600;
  // 600 s is more than the 450 s budget, so the first branch is passed over although a cap is set.
  EXPECT_EQ(cappedSphericalExtractionWarnings(result, settings).size(), 1u);
  EXPECT_NE(cappedSphericalExtractionWarnings(result, settings)[0].find("900 frame sets"),
            std::string::npos);

  // Processed to the end: nothing, whatever the limits.
  result.processedDurationSeconds = 1199.9995;
  // The processed time ends 0.5 ms before the source, inside the tolerance, so the limits are not
  // looked at.
  EXPECT_TRUE(cappedSphericalExtractionWarnings(result, settings).empty());

  // Cut short without a sample cap in the result and no user cap: nothing to name.
  settings.maximumDurationSeconds.reset();
  result.processedDurationSeconds = 450;
  // The settings still hold 7200 here; clearing the field in the result is enough to silence the
  // sample-limit warning.
  result.maximumSampleCount.reset();
  EXPECT_TRUE(cappedSphericalExtractionWarnings(result, settings).empty());
}

TEST(VideoBudgets, ProgressAdapters) {
  std::vector<double> seen;
  tasks::ProgressHandler record = [&](const std::string&, double fraction) { seen.push_back(fraction); };
  tasks::ProgressHandler extraction = mapProgressToExtractionRange(record);
  // The inputs go outside 0 to 1 on purpose: -1 must act like 0, and 2 like 1.
  for (double f : {0.0, -1.0, 0.5, 1.0, 2.0}) extraction("x", f);
  const std::vector<double> expected = {0.01, 0.01, 0.48, 0.95, 0.95};
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-12);

  seen.clear();
  // The second of four equal parts of the stretch from 0.05 to 0.85, which runs from 0.25 to 0.45;
  // its middle is 0.35.
  tasks::ProgressHandler second = mapProgressToSubRange(record, 0.05 + 0.8 * 1 / 4, 0.05 + 0.8 * 2 / 4);
  for (double f : {0.0, 1.0, 0.5}) second("x", f);
  EXPECT_NEAR(seen[0], 0.25, 1e-12);
  EXPECT_NEAR(seen[1], 0.45, 1e-12);
  EXPECT_NEAR(seen[2], 0.35, 1e-12);
}

}  // namespace
}  // namespace nimbrel::inputprep
