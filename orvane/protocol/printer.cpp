/*
 * Builds the text of each event with one text overload per event type, and printLine picks the
 * overload through std::visit. Counts go through to_string and floating-point values through
 * formatFloat, the two spellings that count and number in parser.cpp read back. The functions keep
 * no state, so a line depends on its event alone. Every literal here has a twin in the parser,
 * down to the spaces, and the two must change together.
 */
#include "orvane/protocol/printer.h"

#include "orvane/protocol/format.h"

namespace orvane {
namespace {

using std::to_string;

// Appended piece by piece: GCC 12 at -O3 takes `"[" + std::string&&` for an overlapping copy.
std::string range(const float (&values)[2]) {
  // Gives "[a, b]", with the comma and space that the parser's range expects between the two
  // numbers.
  std::string text = "[";
  text += formatFloat(values[0]);
  text += ", ";
  text += formatFloat(values[1]);
  text += "]";
  return text;
}

std::string text(const LoadingEvent& e) { return "Loading dataset " + quotePath(std::string_view(e.datasetPath)); }

std::string text(const LoadedEvent& e) {
  return "Loaded dataset with " + to_string(e.trainViews) + " training views and " + to_string(e.evalViews) +
         " eval views";
}

std::string text(const InitPlyEvent& e) { return "Using init PLY " + quotePath(std::string_view(e.path)); }

std::string text(const ColmapPointsEvent& e) {
  return "Using COLMAP points for initialization (" + to_string(e.points) + " points)";
}

std::string text(const InitializedEvent& e) {
  return "Initialized " + to_string(e.splats) + " splats, SH degree " + to_string(e.shDegree);
}

std::string text(const AlignmentEvent& e) {
  // Unquoted, as parents already read it, but escaped like a path.
  return "Export alignment: first training camera " + escapeJsonText(e.imageName);
}

std::string text(const DesktopFriendlyEvent& e) {
  return "Desktop friendly mode enabled: lower CPU priority, Metal yield " + to_string(e.yieldMs) + "ms";
}

std::string text(const ProjectionProbeEvent& e) {
  std::string line = "Projection probe " + escapeJsonText(e.imageName) + ": visible " + to_string(e.visible) +
                     ", onscreen centers " + to_string(e.onScreen) + "/" + to_string(e.splats) +
                     ", active center tiles " + to_string(e.activeTiles) + "/" + to_string(e.tiles);
  // With no centre on screen the ranges are dropped and the line ends after the tile counts. The
  // parser decides by the same count, which it has already read at that point, so both sides must
  // keep this condition.
  if (e.onScreen != 0) {
    line += ", x " + range(e.xRange) + ", y " + range(e.yRange) + ", depth " + range(e.depthRange);
  }
  return line;
}

std::string text(const IterEvent& e) {
  std::string line = "Iter " + to_string(e.iter);
  // Level 0 leaves out the LOD part, and the level count with it: level 2 of 3 at iteration 100
  // starts "Iter 100 (LOD 2/3)", level 0 just "Iter 100".
  if (e.level != 0) line += " (LOD " + to_string(e.level) + "/" + to_string(e.levels) + ")";
  return line + ": loss " + formatFloat(e.loss) + ", visible " + to_string(e.visible) + ", splats " +
         to_string(e.splats) + ", elapsed " + to_string(e.elapsedSeconds) + "s";
}

std::string text(const RefineEvent& e) {
  return "Refine iter " + to_string(e.iter) + ": pruned " + to_string(e.pruned) + ", added " + to_string(e.added) +
         " (replace " + to_string(e.replaced) + ", oversized " + to_string(e.oversized) + ", high-grad " +
         to_string(e.highGrad) + "/" + to_string(e.growthBudget) + " from " + to_string(e.aboveThreshold) +
         " above threshold, target " + to_string(e.target) + "), splats " + to_string(e.splats);
}

// The ranges are printed in every case here, unlike in the projection probe line, and the parser
// reads them without a condition.
std::string text(const EvalRenderEvent& e) {
  return "Eval render " + to_string(e.viewNumber) + ": projected " + to_string(e.projectedSplats) + " splats, " +
         to_string(e.tileIntersections) + " tile intersections, " + to_string(e.activeTiles) + " active tiles, " +
         to_string(e.nonzeroPixels) + " nonzero pixels, max rgb " + formatFloat(e.maxRgb) + ", max alpha " +
         formatFloat(e.maxAlpha) + ", x " + range(e.xRange) + ", y " + range(e.yRange) + ", depth " +
         range(e.depthRange) + ", extent min/med/max [" + formatFloat(e.extentMin) + ", " +
         formatFloat(e.extentMedian) + ", " + formatFloat(e.extentMax) + "]";
}

std::string text(const EvalIterEvent& e) {
  return "Eval iter " + to_string(e.iter) + ": PSNR " + formatFloat(e.psnr) + ", SSIM " + formatFloat(e.ssim);
}

std::string text(const ExportedEvent& e) { return "Exported " + quotePath(std::string_view(e.path)); }

std::string text(const LodStartEvent& e) {
  return "LOD " + to_string(e.level) + "/" + to_string(e.levels) + ": decimating keep " + to_string(e.keepPercent) +
         "%";
}

// The scale is a float and may carry a fraction, while the keep percentage of the line above is a
// whole number; the parser reads them with number and count32 to match.
std::string text(const LodReadyEvent& e) {
  return "LOD " + to_string(e.level) + ": " + to_string(e.splats) + " splats, image scale " +
         formatFloat(e.scalePercent) + "%";
}

std::string text(const StopRequestedEvent&) { return "Stop-and-export requested"; }
std::string text(const DoneEvent&) { return "Done training"; }
// The message goes out unescaped, and the parser likewise takes it as it stands. Escaping on one
// side only would change any text that holds a backslash.
std::string text(const WarningEvent& e) { return "warning: " + e.text; }
std::string text(const ErrorEvent& e) { return "error: " + e.message; }

}  // namespace

std::string printLine(const Event& event) {
  // The overload is chosen at compile time for each alternative, so a new event type does not
  // build until it has a text function.
  return std::visit([](const auto& e) { return text(e); }, event);
}

// Writes a plain line feed and does not flush, so the moment a reader sees the line depends on the
// stream's own buffering.
void writeLine(std::ostream& out, const Event& event) { out << printLine(event) << "\n"; }

}  // namespace orvane
