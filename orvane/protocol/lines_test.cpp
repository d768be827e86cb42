/*
 * Holds the printer and the parser of the trainer's lines to one table of literal text, so that
 * the two can't drift apart together unnoticed. Small builders fill the events with many fields;
 * the main test prints each event, compares the line, then parses the literal line and compares
 * the event. Separate tests cover NaN, which breaks equality, the line feed that writeLine adds,
 * and lines that must be refused whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "orvane/protocol/parser.h"
#include "orvane/protocol/printer.h"

namespace orvane {
namespace {

// These limits check that counters keep their full width in both directions. The malformed lines
// further down use the next value up, 18446744073709551616 and 4294967296, which must be refused
// rather than wrapped.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only the fields that vary between cases are parameters. The rest are fixed, so the expected
// lines share the ending "visible 17, splats 1000, elapsed 12s"; a change here means changing
// those lines too. A level of 0 leaves out the LOD part.
IterEvent iterEvent(uint64_t iter, uint32_t level, uint32_t levels, float loss) {
  IterEvent e;
  e.iter = iter, e.level = level, e.levels = levels, e.loss = loss;
  e.visible = 17, e.splats = 1000, e.elapsedSeconds = 12;
  return e;
}

// The numbers agree with each other: 3 replaced, 1 oversized and 1 high-grad make the 5 added, and
// 1000 splats less 3 pruned plus 5 added give 1002.
RefineEvent refineEvent() {
  RefineEvent e;
  e.iter = 200, e.pruned = 3, e.added = 5, e.replaced = 3, e.oversized = 1, e.highGrad = 1;
  e.growthBudget = 4, e.aboveThreshold = 20, e.target = 5, e.splats = 1002;
  return e;
}

// The tile intersection count is above 4294967295, so a 32-bit step on the way would change it.
// The floats mix negative, fractional and whole values, and 1.5e6f brings in the exponent form,
// printed as 1.5e+06.
EvalRenderEvent evalRenderEvent() {
  EvalRenderEvent e;
  e.viewNumber = 1, e.projectedSplats = 10, e.tileIntersections = 5000000000ull, e.activeTiles = 7;
  e.nonzeroPixels = 99, e.maxRgb = 1, e.maxAlpha = 0.5f;
  e.xRange[0] = -1.5f, e.xRange[1] = 30, e.yRange[0] = 0, e.yRange[1] = 20.25f;
  e.depthRange[0] = 0.1f, e.depthRange[1] = 12;
  e.extentMin = 0.75f, e.extentMedian = 2, e.extentMax = 1.5e6f;
  return e;
}

// The image name contains ": visible 1", the same wording that follows the name in the line. A
// parser that ended the name at the first ": visible " would read just "frame" and fail on the
// rest.
ProjectionProbeEvent probeEvent(uint64_t onScreen) {
  ProjectionProbeEvent e;
  e.imageName = "frame: visible 1.png", e.visible = 9, e.onScreen = onScreen, e.splats = 10;
  e.activeTiles = 2, e.tiles = 4;
  // With no centre on screen the line carries no ranges, so they must stay at their zero defaults
  // here; other values could not come back from the text and the events would differ.
  if (onScreen != 0) {
    e.xRange[0] = 0.5f, e.xRange[1] = 31.75f, e.yRange[0] = 1, e.yRange[1] = 2;
    e.depthRange[0] = 0.001f, e.depthRange[1] = 1e+10f;
  }
  return e;
}

// Each event prints exactly its line, and the line parses back to the same event. Float values
// have at most six significant digits, as formatFloat keeps them.
TEST(ProtocolLines, PrintExactTextAndParseBackEqual) {
  // Besides ordinary values, the rows push the integers to their maximum and the floats close to
  // the ends of the normal range and to infinity. Names and paths bring quotes, backslashes, line
  // feeds, a control byte and multi-byte UTF-8, both in quoted fields and in the unquoted camera
  // name.
  const struct {
    Event event;
    std::string line;
  } cases[] = {
      {LoadingEvent{"/data/my \"garden\""}, "Loading dataset \"/data/my \\\"garden\\\"\""},
      {LoadingEvent{"/d/caf\xc3\xa9 \xf0\x9f\x8c\xb3\\x"}, "Loading dataset \"/d/caf\xc3\xa9 \xf0\x9f\x8c\xb3\\\\x\""},
      {LoadingEvent{""}, "Loading dataset \"\""},
      {LoadedEvent{12, 0}, "Loaded dataset with 12 training views and 0 eval views"},
      {LoadedEvent{kMax64, kMax64},
       "Loaded dataset with 18446744073709551615 training views and 18446744073709551615 eval views"},
      {InitPlyEvent{"/d/points3D.ply"}, "Using init PLY \"/d/points3D.ply\""},
      {ColmapPointsEvent{4242}, "Using COLMAP points for initialization (4242 points)"},
      {InitializedEvent{2000, 3}, "Initialized 2000 splats, SH degree 3"},
      {AlignmentEvent{"frame_0001.JPG"}, "Export alignment: first training camera frame_0001.JPG"},
      // The name is unquoted, but a line break in it must not start a line of its own.
      {AlignmentEvent{"a\nDone training"}, "Export alignment: first training camera a\\nDone training"},
      {AlignmentEvent{"say \"hi\"\t\x01"}, "Export alignment: first training camera say \\\"hi\\\"\\t\\u0001"},
      {DesktopFriendlyEvent{5}, "Desktop friendly mode enabled: lower CPU priority, Metal yield 5ms"},
      {probeEvent(0), "Projection probe frame: visible 1.png: visible 9, onscreen centers 0/10, "
                      "active center tiles 2/4"},
      {probeEvent(3), "Projection probe frame: visible 1.png: visible 9, onscreen centers 3/10, "
                      "active center tiles 2/4, x [0.5, 31.75], y [1, 2], depth [0.001, 1e+10]"},
      {iterEvent(5, 0, 0, 0.25f), "Iter 5: loss 0.25, visible 17, splats 1000, elapsed 12s"},
      {iterEvent(35005, 1, 2, 1e-5f), "Iter 35005 (LOD 1/2): loss 1e-05, visible 17, splats 1000, elapsed 12s"},
      {iterEvent(kMax64, kMax32, kMax32, -3.40282e+38f),
       "Iter 18446744073709551615 (LOD 4294967295/4294967295): loss -3.40282e+38, visible 17, splats 1000, "
       "elapsed 12s"},
      {iterEvent(0, 0, 0, kInf), "Iter 0: loss inf, visible 17, splats 1000, elapsed 12s"},
      {iterEvent(1, 0, 0, -kInf), "Iter 1: loss -inf, visible 17, splats 1000, elapsed 12s"},
      {iterEvent(2, 0, 0, 1.17549e-38f), "Iter 2: loss 1.17549e-38, visible 17, splats 1000, elapsed 12s"},
      {iterEvent(3, 0, 0, 123456.0f), "Iter 3: loss 123456, visible 17, splats 1000, elapsed 12s"},
      {refineEvent(),
       "Refine iter 200: pruned 3, added 5 (replace 3, oversized 1, high-grad 1/4 from 20 above threshold, "
       "target 5), splats 1002"},
      {evalRenderEvent(),
       "Eval render 1: projected 10 splats, 5000000000 tile intersections, 7 active tiles, 99 nonzero pixels, "
       "max rgb 1, max alpha 0.5, x [-1.5, 30], y [0, 20.25], depth [0.1, 12], extent min/med/max "
       "[0.75, 2, 1.5e+06]"},
      {EvalIterEvent{1000, 25.0f, 0.875f}, "Eval iter 1000: PSNR 25, SSIM 0.875"},
      {EvalIterEvent{1, -0.5f, -kInf}, "Eval iter 1: PSNR -0.5, SSIM -inf"},
      {ExportedEvent{"/out/export_05000.ply"}, "Exported \"/out/export_05000.ply\""},
      {ExportedEvent{"/out/a\\b\n.ply"}, "Exported \"/out/a\\\\b\\n.ply\""},
      {ExportedEvent{"/o u t/\"q\".ply"}, "Exported \"/o u t/\\\"q\\\".ply\""},
      {LodStartEvent{1, 2, 50}, "LOD 1/2: decimating keep 50%"},
      {LodReadyEvent{2, 1234, 25.0f}, "LOD 2: 1234 splats, image scale 25%"},
      {LodReadyEvent{1, 7, 12.5f}, "LOD 1: 7 splats, image scale 12.5%"},
      {StopRequestedEvent{}, "Stop-and-export requested"},
      {DoneEvent{}, "Done training"},
      {WarningEvent{kCpuFallbackWarning}, "warning: no OpenCL device available; using approximate CPU fallback"},
      {WarningEvent{"Skipping frame \"x\": no image"}, "warning: Skipping frame \"x\": no image"},
      {ErrorEvent{"Invalid value for --seed: x"}, "error: Invalid value for --seed: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printLine(c.event), c.line);
    // Parsing starts from the literal line, not from the printed one, so a printer fault can't
    // hide or cause a parser failure. The ASSERT stops the test before an empty optional is
    // dereferenced. Comparing variants checks the event type as well as its fields.
    const std::optional<Event> parsed = parseLine(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line;
    EXPECT_EQ(*parsed, c.event) << c.line;
  }
}

// A NaN loss would fail the table's equality check even after a perfect round trip, so the text
// and the parsed field are checked apart.
TEST(ProtocolLines, NanLossPrintsPlainNan) {
  const std::string line = printLine(iterEvent(5, 0, 0, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(line, "Iter 5: loss nan, visible 17, splats 1000, elapsed 12s");
  const std::optional<Event> parsed = parseLine(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(std::isnan(std::get<IterEvent>(*parsed).loss));
}

// printLine returns the bare line, as the table shows; writeLine adds the line feed, and two calls
// in a row show that nothing else comes between lines.
TEST(ProtocolLines, WriteLineEndsWithLineFeed) {
  std::ostringstream out;
  writeLine(out, DoneEvent{});
  writeLine(out, ColmapPointsEvent{3});
  EXPECT_EQ(out.str(), "Done training\nUsing COLMAP points for initialization (3 points)\n");
}

// Lines the trainer never prints give no event rather than a half-read one.
TEST(ProtocolLines, MalformedLinesGiveNone) {
  // Many rows are a valid line with one thing changed: a blank, a sign, a missing unit, a number
  // one past its type's maximum. Others break a rule between fields: "(LOD 0/2)" names the base
  // stage, which is printed without that part; "LOD 1: decimating" mixes the two LOD forms; and
  // the projection probe has 3 centres on screen but no ranges.
  const char* lines[] = {
      "",
      "Done training ",
      " Done training",
      "Done training and more",
      "Iter 5: loss 0.25, visible 17, splats 1000, elapsed 12s extra",
      "Iter 5: loss 0.25, visible 17, splats 1000, elapsed 12",
      "Iter -5: loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Iter +5: loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Iter 18446744073709551616: loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Iter 5 (LOD 0/2): loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Iter 5 (LOD 4294967296/2): loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Iter 5: loss 0.25x, visible 17, splats 1000, elapsed 12s",
      "Iter 5: loss , visible 17, splats 1000, elapsed 12s",
      "Iter 5: loss 1e, visible 17, splats 1000, elapsed 12s",
      "Iter 5: loss  0.25, visible 17, splats 1000, elapsed 12s",
      "iter 5: loss 0.25, visible 17, splats 1000, elapsed 12s",
      "Loading dataset /unquoted/path",
      "Loading dataset \"/unterminated",
      "Loading dataset \"/a\" trailing",
      "Loading dataset \"/bad \\q escape\"",
      "Loading dataset \"/raw \" quote\"",
      "Exported \"/half \\ud83c surrogate\"",
      "Initialized 1 splats, SH degree 4294967296",
      "LOD 1: decimating keep 50%",
      "LOD 1/2: 7 splats, image scale 12.5%",
      "Eval iter 1000: PSNR 25, SSIM",
      "Projection probe name: visible 9, onscreen centers 3/10, active center tiles 2/4",
      "Warning: lower case only",
  };
  for (const char* line : lines) EXPECT_FALSE(parseLine(line).has_value()) << line;
}

}  // namespace
}  // namespace orvane
