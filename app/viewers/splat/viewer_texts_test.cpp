// The viewer's alert texts and scale rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/viewers/splat/viewer_texts.h"

namespace nimbrel {
namespace {

// A fixed locale, so that the expected "750,000" does not depend on the machine's own digit
// grouping.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// Covers the three wordings: fewer points with SH kept, all points without SH, and fewer points
// without SH. The counts also pin the cut to whole millions: 2'999'999 has to read "2M" and
// 5'400'000 "5M".
TEST(ViewerTexts, SceneCappedTextsByCase) {
  struct Case {
    std::int64_t full, capped;
    bool droppedSH;
    const char* text;
  };
  const Case cases[] = {
      {5'400'000, 2'999'999, false,
       "Limiting scene to 2M points to fit within the device\u2019s available memory (original file: 5M points). "
       "For rendering the full scene, try converting to .rad format."},
      {3'000'000, 3'000'000, true,
       "Loading all 3M points, but dropping SH coefficients for this load to fit within the device\u2019s available "
       "memory. For rendering the full scene with SH, try converting to .rad format."},
      {4'000'000, 1'500'000, true,
       "Limiting scene to 1M points to fit within the device\u2019s available memory (original file: 4M points). "
       "Dropping SH coefficients for this load as well to reduce memory use. For rendering the full scene, try "
       "converting to .rad format."},
      // Below a million the count is written out, not "0M".
      {1'200'000, 750'000, false,
       "Limiting scene to 750,000 points to fit within the device\u2019s available memory (original file: 1M "
       "points). For rendering the full scene, try converting to .rad format."},
  };
  for (const Case& c : cases) {
    // Both sides are compared as UTF-8 bytes, the typographic apostrophe included. EXPECT rather
    // than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(sceneCappedText(c.full, c.capped, c.droppedSH, english).toStdString(), std::string(c.text));
  }
}

// An empty detail and one that repeats the message both leave the message alone; only a different
// detail adds a second line.
TEST(ViewerTexts, LoadFailedTextAddsTheErrorsOwnText) {
  EXPECT_EQ(loadFailedText("Format not supported.", ""), "Format not supported.");
  EXPECT_EQ(loadFailedText("Format not supported.", "Format not supported."), "Format not supported.");
  EXPECT_EQ(loadFailedText("Format not supported.", "scene.ply: no vertex element"),
            "Format not supported.\nscene.ply: no vertex element");
}

TEST(ViewerTexts, ScaleRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One value beyond each end of the range, then NaN, which has to give 1 and not a limit.
  EXPECT_FLOAT_EQ(clampedViewerScale(0.05f), 0.1f);
  EXPECT_FLOAT_EQ(clampedViewerScale(25), 10);
  EXPECT_FLOAT_EQ(clampedViewerScale(nan), 1);
  EXPECT_FLOAT_EQ(roundedScaleStep(0.46f), 0.5f);
  EXPECT_FLOAT_EQ(roundedScaleStep(nan), 1);
  EXPECT_EQ(sceneScaleText(1), "1");
  EXPECT_EQ(sceneScaleText(10), "10");
  EXPECT_EQ(sceneScaleText(0.5f), "0.5");
  // 0.1f is stored slightly above 0.1; the single decimal hides that.
  EXPECT_EQ(sceneScaleText(0.1f), "0.1");
}

}  // namespace
}  // namespace nimbrel
