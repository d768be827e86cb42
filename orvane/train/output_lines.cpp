/*
 * Builds progress lines as strings by plain concatenation, with no state and no output of its own.
 * Integers go through std::to_string, floats through formatFloat, paths through quotePath and the
 * camera name through escapeJsonText. The functions don't depend on each other; the caller
 * supplies values ready to print, such as percentages rather than fractions, and writes the
 * result.
 */
#include "orvane/train/output_lines.h"

#include "orvane/core/format.h"

namespace orvane {

using std::to_string;

std::string loadingLine(const std::filesystem::path& datasetPath) {
  return "Loading dataset " + quotePath(datasetPath);
}

std::string loadedLine(std::size_t trainViews, std::size_t evalViews) {
  return "Loaded dataset with " + to_string(trainViews) + " training views and " + to_string(evalViews) +
         " eval views";
}

std::string initializedLine(std::size_t splats, uint32_t shDegree) {
  return "Initialized " + to_string(splats) + " splats, SH degree " + to_string(shDegree);
}

std::string alignmentLine(const std::string& imageName) {
  // Unquoted, as parents already read it, but escaped like a path.
  return "Export alignment: first training camera " + escapeJsonText(imageName);
}

std::string desktopFriendlyLine(uint32_t yieldMs) {
  return "Desktop friendly mode enabled: lower CPU priority, Metal yield " + to_string(yieldMs) + "ms";
}

std::string exportedLine(const std::filesystem::path& file) { return "Exported " + quotePath(file); }

std::string lodStartLine(uint32_t level, uint32_t levels, uint32_t keepPercent) {
  return "LOD " + to_string(level) + "/" + to_string(levels) + ": decimating keep " + to_string(keepPercent) + "%";
}

// The scale is printed as passed, so the caller multiplies by 100 first: a factor of 0.125 must
// arrive as 12.5 to read "12.5%".
std::string lodReadyLine(uint32_t level, std::size_t splats, float scalePercent) {
  return "LOD " + to_string(level) + ": " + to_string(splats) + " splats, image scale " + formatFloat(scalePercent) +
         "%";
}

// r supplies all numbers but the first and the last. With highGrad 1, growthBudget 4 and
// aboveThreshold 20 the middle part reads "high-grad 1/4 from 20 above threshold".
std::string refineLine(uint32_t iter, const RefineResult& r, std::size_t splats) {
  return "Refine iter " + to_string(iter) + ": pruned " + to_string(r.pruned) + ", added " + to_string(r.added) +
         " (replace " + to_string(r.replaced) + ", oversized " + to_string(r.oversized) + ", high-grad " +
         to_string(r.highGrad) + "/" + to_string(r.growthBudget) + " from " + to_string(r.aboveThreshold) +
         " above threshold, target " + to_string(r.target) + "), splats " + to_string(splats);
}

std::string iterLine(const IterLine& line) {
  std::string text = "Iter " + to_string(line.iter);
  // Level 0 leaves the stage part out, so levels isn't read; level 1 of 2 puts " (LOD 1/2)"
  // between the number and the colon.
  if (line.level != 0) text += " (LOD " + to_string(line.level) + "/" + to_string(line.levels) + ")";
  // formatFloat keeps short values short: 0.25 stays "0.25", where std::to_string would give
  // "0.250000".
  return text + ": loss " + formatFloat(line.loss) + ", visible " + to_string(line.visible) + ", splats " +
         to_string(line.splats) + ", elapsed " + to_string(line.elapsedSeconds) + "s";
}

// Each range prints its two stored ends in index order, without sorting or checking them.
std::string evalRenderLine(std::size_t viewNumber, const RenderStats& s) {
  return "Eval render " + to_string(viewNumber) + ": projected " + to_string(s.projectedSplats) + " splats, " +
         to_string(s.tileIntersections) + " tile intersections, " + to_string(s.activeTiles) + " active tiles, " +
         to_string(s.nonzeroPixels) + " nonzero pixels, max rgb " + formatFloat(s.maxRgb) + ", max alpha " +
         formatFloat(s.maxAlpha) + ", x [" + formatFloat(s.xRange[0]) + ", " + formatFloat(s.xRange[1]) + "], y [" +
         formatFloat(s.yRange[0]) + ", " + formatFloat(s.yRange[1]) + "], depth [" + formatFloat(s.depthRange[0]) +
         ", " + formatFloat(s.depthRange[1]) + "], extent min/med/max [" + formatFloat(s.extentMin) + ", " +
         formatFloat(s.extentMedian) + ", " + formatFloat(s.extentMax) + "]";
}

std::string evalIterLine(uint32_t iter, float psnr, float ssim) {
  return "Eval iter " + to_string(iter) + ": PSNR " + formatFloat(psnr) + ", SSIM " + formatFloat(ssim);
}

}  // namespace orvane
