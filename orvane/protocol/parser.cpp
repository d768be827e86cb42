/*
 * Turns one line of trainer output into an Event by trying a table of small form functions until
 * one accepts it. Each form gets its own Cursor by value, reads fixed wording and fields from left
 * to right, and hands the result to finished, which demands that no read failed and no text is
 * left. A failed form thus leaves nothing behind for the next. The wording, field order and
 * conditional parts mirror the text overloads in printer.cpp, so a change on one side needs the
 * same change on the other.
 */
#include "orvane/protocol/parser.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "orvane/protocol/format.h"

namespace orvane {
namespace {

// Reads one line from the left; the first mismatch clears ok and every later read fails too, so a
// parse is a straight run of reads checked once at the end.
struct Cursor {
  // The text not yet read. It is a view into the caller's line, so the line must outlive the
  // Cursor.
  std::string_view rest;
  bool ok = true;

  void literal(std::string_view text) {
    // At offset 0, substr cuts a too short rest instead of throwing, so a truncated line simply
    // compares unequal.
    if (ok && rest.substr(0, text.size()) == text) {
      rest.remove_prefix(text.size());
    } else {
      ok = false;
    }
  }

  // Plain decimal digits, as std::to_string writes an unsigned count.
  uint64_t count() {
    uint64_t value = 0;
    if (!ok) return 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // from_chars reports a value past 64 bits as an error, so 18446744073709551616 fails instead
    // of wrapping. The checks on the first character insist on a digit, which rules out a sign.
    if (error != std::errc() || rest.empty() || rest.front() < '0' || rest.front() > '9') {
      ok = false;
      return 0;
    }
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return value;
  }

  uint32_t count32() {
    const uint64_t value = count();
    // A larger value is refused, not truncated: 4294967295 passes, while 4294967296 clears ok and
    // reads as 0.
    if (value > std::numeric_limits<uint32_t>::max()) ok = false;
    return ok ? static_cast<uint32_t>(value) : 0;
  }

  // A formatFloat text: it runs up to the first character no %g output, inf or nan holds.
  float number() {
    if (!ok) return 0;
    // The scan is greedy, so the wording after a number must start with a character outside this
    // set. The present forms follow a number with a comma, a bracket or a percent sign; a word
    // such as "iter" directly after it would be swallowed in part.
    const size_t length = rest.find_first_not_of("0123456789+-.einfa");
    const std::optional<float> value = parseFloat(rest.substr(0, length));
    if (!value) {
      ok = false;
      return 0;
    }
    // When the number ends the line, as SSIM does in evalIter, length is npos. remove_prefix must
    // not be given more than the size, so the whole rest is dropped instead.
    rest.remove_prefix(length == std::string_view::npos ? rest.size() : length);
    return *value;
  }

  void range(float (&values)[2]) {
    literal("[");
    values[0] = number();
    literal(", ");
    values[1] = number();
    literal("]");
  }

  // A quotePath text: a JSON string literal.
  std::string quoted() {
    if (!ok || rest.empty() || rest.front() != '"') {
      ok = false;
      return {};
    }
    // Starts after the opening quote and steps over a backslash together with the character it
    // escapes, so an escaped quote does not end the string. For "a\"b" the index goes 1, 2, 4, 5
    // and stops at the real closing quote.
    size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    // Covers a missing closing quote, and also a backslash as the last character, where the step
    // of two runs past the end.
    if (i >= rest.size()) {
      ok = false;
      return {};
    }
    std::string text = unescaped(rest.substr(1, i - 1));
    // Drops the closing quote too, so the next read starts right behind the string.
    rest.remove_prefix(i + 1);
    return text;
  }

  // An escapeJsonText text that runs to the end of the line.
  std::string escapedRest() {
    std::string text = unescaped(rest);
    // The text is used up by definition; without emptying rest, done would reject the line.
    rest = {};
    return text;
  }

  std::string unescaped(std::string_view text) {
    if (!ok) return {};
    std::optional<std::string> decoded = unescapeJsonText(text);
    // A bad escape fails the whole line, just like a wrong literal; the empty string returned is
    // then discarded by finished.
    if (!decoded) ok = false;
    return decoded ? std::move(*decoded) : std::string();
  }

  bool done() const { return ok && rest.empty(); }
};

// The one place where a form's reads are judged. Fields read after a failure are zero or empty,
// and this check keeps such a half-filled event from getting out.
template <typename E>
std::optional<Event> finished(const Cursor& c, E event) {
  if (!c.done()) return std::nullopt;
  return Event(std::move(event));
}

std::optional<Event> loading(Cursor c) {
  c.literal("Loading dataset ");
  LoadingEvent e;
  e.datasetPath = c.quoted();
  return finished(c, e);
}

std::optional<Event> loaded(Cursor c) {
  LoadedEvent e;
  c.literal("Loaded dataset with ");
  e.trainViews = c.count();
  c.literal(" training views and ");
  e.evalViews = c.count();
  c.literal(" eval views");
  return finished(c, e);
}

std::optional<Event> initPly(Cursor c) {
  c.literal("Using init PLY ");
  InitPlyEvent e;
  e.path = c.quoted();
  return finished(c, e);
}

std::optional<Event> colmapPoints(Cursor c) {
  c.literal("Using COLMAP points for initialization (");
  ColmapPointsEvent e;
  e.points = c.count();
  c.literal(" points)");
  return finished(c, e);
}

std::optional<Event> initialized(Cursor c) {
  InitializedEvent e;
  c.literal("Initialized ");
  e.splats = c.count();
  c.literal(" splats, SH degree ");
  e.shDegree = c.count32();
  return finished(c, e);
}

std::optional<Event> alignment(Cursor c) {
  c.literal("Export alignment: first training camera ");
  AlignmentEvent e;
  e.imageName = c.escapedRest();
  return finished(c, e);
}

std::optional<Event> desktopFriendly(Cursor c) {
  c.literal("Desktop friendly mode enabled: lower CPU priority, Metal yield ");
  DesktopFriendlyEvent e;
  e.yieldMs = c.count32();
  c.literal("ms");
  return finished(c, e);
}

std::optional<Event> projectionProbe(Cursor c) {
  c.literal("Projection probe ");
  // The name is unquoted and may itself hold ": visible ", so it ends at the last one.
  const size_t nameEnd = c.rest.rfind(": visible ");
  // The fields after the name contain no second ": visible ", which makes the last match the true
  // separator. For "a: visible b: visible 12" the name is "a: visible b" and the count 12.
  if (!c.ok || nameEnd == std::string_view::npos) return std::nullopt;
  ProjectionProbeEvent e;
  // escapedRest reads to the end of its text, so the name gets a Cursor of its own that ends where
  // the name does.
  Cursor name{c.rest.substr(0, nameEnd)};
  e.imageName = name.escapedRest();
  // Carries a bad escape in the name back to the main Cursor, which otherwise would not know of
  // it.
  c.ok = name.ok;
  c.rest.remove_prefix(nameEnd);
  c.literal(": visible ");
  e.visible = c.count();
  c.literal(", onscreen centers ");
  e.onScreen = c.count();
  c.literal("/");
  e.splats = c.count();
  c.literal(", active center tiles ");
  e.activeTiles = c.count();
  c.literal("/");
  e.tiles = c.count();
  // The printer leaves the three ranges out when no centre is on screen. They then keep the values
  // the event was created with.
  if (e.onScreen != 0) {
    c.literal(", x ");
    c.range(e.xRange);
    c.literal(", y ");
    c.range(e.yRange);
    c.literal(", depth ");
    c.range(e.depthRange);
  }
  return finished(c, e);
}

std::optional<Event> iter(Cursor c) {
  IterEvent e;
  c.literal("Iter ");
  e.iter = c.count();
  // Only looks ahead, without touching ok, because the LOD part is optional and a failed literal
  // could not be undone.
  if (c.rest.substr(0, 6) == " (LOD ") {
    c.literal(" (LOD ");
    e.level = c.count32();
    c.literal("/");
    e.levels = c.count32();
    c.literal(")");
    // Level 0 prints without the LOD part, so this form with 0 is no line of the trainer.
    if (e.level == 0) return std::nullopt;
  }
  c.literal(": loss ");
  e.loss = c.number();
  c.literal(", visible ");
  e.visible = c.count();
  c.literal(", splats ");
  e.splats = c.count();
  c.literal(", elapsed ");
  e.elapsedSeconds = c.count();
  c.literal("s");
  return finished(c, e);
}

std::optional<Event> refine(Cursor c) {
  RefineEvent e;
  c.literal("Refine iter ");
  e.iter = c.count();
  c.literal(": pruned ");
  e.pruned = c.count();
  c.literal(", added ");
  e.added = c.count();
  c.literal(" (replace ");
  e.replaced = c.count();
  c.literal(", oversized ");
  e.oversized = c.count();
  c.literal(", high-grad ");
  e.highGrad = c.count();
  c.literal("/");
  e.growthBudget = c.count();
  c.literal(" from ");
  e.aboveThreshold = c.count();
  c.literal(" above threshold, target ");
  e.target = c.count();
  c.literal("), splats ");
  e.splats = c.count();
  return finished(c, e);
}

std::optional<Event> evalRender(Cursor c) {
  EvalRenderEvent e;
  c.literal("Eval render ");
  e.viewNumber = c.count();
  c.literal(": projected ");
  e.projectedSplats = c.count();
  c.literal(" splats, ");
  e.tileIntersections = c.count();
  c.literal(" tile intersections, ");
  e.activeTiles = c.count();
  c.literal(" active tiles, ");
  e.nonzeroPixels = c.count();
  c.literal(" nonzero pixels, max rgb ");
  e.maxRgb = c.number();
  c.literal(", max alpha ");
  e.maxAlpha = c.number();
  c.literal(", x ");
  c.range(e.xRange);
  c.literal(", y ");
  c.range(e.yRange);
  c.literal(", depth ");
  c.range(e.depthRange);
  c.literal(", extent min/med/max [");
  e.extentMin = c.number();
  c.literal(", ");
  e.extentMedian = c.number();
  c.literal(", ");
  e.extentMax = c.number();
  c.literal("]");
  return finished(c, e);
}

std::optional<Event> evalIter(Cursor c) {
  EvalIterEvent e;
  c.literal("Eval iter ");
  e.iter = c.count();
  c.literal(": PSNR ");
  e.psnr = c.number();
  c.literal(", SSIM ");
  e.ssim = c.number();
  return finished(c, e);
}

std::optional<Event> exported(Cursor c) {
  c.literal("Exported ");
  ExportedEvent e;
  e.path = c.quoted();
  return finished(c, e);
}

std::optional<Event> lodStart(Cursor c) {
  LodStartEvent e;
  c.literal("LOD ");
  e.level = c.count32();
  // lodStart and lodReady share the opening "LOD n"; the slash here against the colon there tells
  // them apart.
  c.literal("/");
  e.levels = c.count32();
  c.literal(": decimating keep ");
  e.keepPercent = c.count32();
  c.literal("%");
  return finished(c, e);
}

std::optional<Event> lodReady(Cursor c) {
  LodReadyEvent e;
  c.literal("LOD ");
  e.level = c.count32();
  c.literal(": ");
  e.splats = c.count();
  c.literal(" splats, image scale ");
  e.scalePercent = c.number();
  c.literal("%");
  return finished(c, e);
}

std::optional<Event> stopRequested(Cursor c) {
  c.literal("Stop-and-export requested");
  return finished(c, StopRequestedEvent{});
}

std::optional<Event> done(Cursor c) {
  c.literal("Done training");
  return finished(c, DoneEvent{});
}

// The texts of warnings and errors are printed raw.
std::optional<Event> warning(Cursor c) {
  c.literal("warning: ");
  // Does not go through finished, since the rest of the line is the message and is never consumed.
  // Any text is accepted, an empty one included, and backslashes stay as they are.
  if (!c.ok) return std::nullopt;
  return WarningEvent{std::string(c.rest)};
}

std::optional<Event> error(Cursor c) {
  c.literal("error: ");
  if (!c.ok) return std::nullopt;
  return ErrorEvent{std::string(c.rest)};
}

}  // namespace

std::optional<Event> parseLine(std::string_view line) {
  // No two forms accept the same line, so the order only matters for speed.
  using Parse = std::optional<Event> (*)(Cursor);
  static constexpr Parse kForms[] = {iter,     refine,   evalIter,        evalRender, exported,    loading,
                                     loaded,   initPly,  colmapPoints,    initialized, alignment,  desktopFriendly,
                                     projectionProbe, lodStart, lodReady, stopRequested, done,   warning,
                                     error};
  for (Parse parse : kForms) {
    // Every form begins with a non-empty literal, so an empty line falls through to none. Leftover
    // characters count as well: "Done training" followed by a carriage return matches no form.
    if (std::optional<Event> event = parse(Cursor{line})) return event;
  }
  return std::nullopt;
}

}  // namespace orvane
