/*
 * Pins the text of the output lines, character for character. One test fills a RefineResult, two
 * IterLine values and a RenderStats with numbers that show formatting choices, then compares a
 * table of built lines with literal strings. A change to any wording, separator or number format
 * covered by the table shows up as a failing row.
 */
#include "orvane/train/output_lines.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

TEST(OutputLines, ExactTexts) {
  RefineResult refine;
  refine.pruned = 3, refine.added = 5, refine.replaced = 3, refine.oversized = 1, refine.highGrad = 1;
  refine.growthBudget = 4, refine.aboveThreshold = 20, refine.target = 5;
  IterLine iter;
  iter.iter = 5, iter.loss = 0.25f, iter.visible = 17, iter.splats = 1000, iter.elapsedSeconds = 12;
  // Copied before level is set, so both forms share visible, splats and elapsedSeconds, and their
  // rows differ only in the iteration, the stage part and the loss.
  IterLine lod = iter;
  lod.iter = 35005, lod.level = 1, lod.levels = 2, lod.loss = 1e-5f;
  RenderStats stats;
  // 5000000000 lies above the 32-bit limit; a count narrowed to 32 bits on the way would print
  // 705032704.
  stats.projectedSplats = 10, stats.tileIntersections = 5000000000ull, stats.activeTiles = 7, stats.nonzeroPixels = 99;
  stats.maxRgb = 1, stats.maxAlpha = 0.5f;
  stats.xRange[0] = -1.5f, stats.xRange[1] = 30, stats.yRange[0] = 0, stats.yRange[1] = 20.25f;
  stats.depthRange[0] = 0.1f, stats.depthRange[1] = 12;
  stats.extentMin = 0.75f, stats.extentMedian = 2, stats.extentMax = 1.5e6f;

  // The table holds the built lines as std::string, so EXPECT_EQ compares characters and not
  // pointers.
  const struct {
    std::string line;
    const char* expected;
  } cases[] = {
      {loadingLine("/data/my \"garden\""), "Loading dataset \"/data/my \\\"garden\\\"\""},
      {loadedLine(12, 0), "Loaded dataset with 12 training views and 0 eval views"},
      {initializedLine(2000, 3), "Initialized 2000 splats, SH degree 3"},
      {alignmentLine("frame_0001.JPG"), "Export alignment: first training camera frame_0001.JPG"},
      // The name is unquoted, but a line break in it must not start a line of its own.
      {alignmentLine("a\nDone training"), "Export alignment: first training camera a\\nDone training"},
      {desktopFriendlyLine(5), "Desktop friendly mode enabled: lower CPU priority, Metal yield 5ms"},
      {exportedLine("/out/export_05000.ply"), "Exported \"/out/export_05000.ply\""},
      {exportedLine("/out/a\\b\n.ply"), "Exported \"/out/a\\\\b\\n.ply\""},
      {lodStartLine(1, 2, 50), "LOD 1/2: decimating keep 50%"},
      {lodReadyLine(2, 1234, 25.0f), "LOD 2: 1234 splats, image scale 25%"},
      {lodReadyLine(1, 7, 12.5f), "LOD 1: 7 splats, image scale 12.5%"},
      {refineLine(200, refine, 1002),
       "Refine iter 200: pruned 3, added 5 (replace 3, oversized 1, high-grad 1/4 from 20 above threshold, "
       "target 5), splats 1002"},
      {iterLine(iter), "Iter 5: loss 0.25, visible 17, splats 1000, elapsed 12s"},
      {iterLine(lod), "Iter 35005 (LOD 1/2): loss 1e-05, visible 17, splats 1000, elapsed 12s"},
      {evalRenderLine(1, stats),
       "Eval render 1: projected 10 splats, 5000000000 tile intersections, 7 active tiles, 99 nonzero pixels, "
       "max rgb 1, max alpha 0.5, x [-1.5, 30], y [0, 20.25], depth [0.1, 12], extent min/med/max "
       "[0.75, 2, 1.5e+06]"},
      {evalIterLine(1000, 25.0f, 0.875f), "Eval iter 1000: PSNR 25, SSIM 0.875"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);

  // A loss that is not a number must still give a complete line. The table's strings were built
  // earlier, so changing iter here leaves those rows alone.
  iter.loss = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(iterLine(iter), "Iter 5: loss nan, visible 17, splats 1000, elapsed 12s");
}

}  // namespace
}  // namespace orvane
