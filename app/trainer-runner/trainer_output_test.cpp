/*
 * Checks how TrainerOutput reads text lines, structured JSON lines and raw byte streams. Tables of
 * LineCase go through runTable, which gives each line a fresh TrainerOutput and compares the
 * record sent, or its absence, and the state where a case asks for it. Other tests read back lines
 * printed by the trainer's protocol library, push through lines of about a megabyte, and cut
 * streams in awkward places. Expected records made by record() carry run id 7, so the outputs
 * compared with them are created with 7 as well.
 */
#include "app/trainer-runner/trainer_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/trainer-runner/comma_locale.h"
#include "orvane/protocol/printer.h"

namespace nimbrel::trainer {
namespace {

using Phase = SplatConversionPhase;

// Keeps a copy of each record sent. The sink holds a pointer to this object, so the object must
// stay in place for as long as the sink is used.
struct Collected {
  std::vector<SplatConversionProgress> records;
  ProgressSink sink() {
    return [this](const SplatConversionProgress& progress) { records.push_back(progress); };
  }
};

// Fills the record by position, so a change to the member order of SplatConversionProgress has to
// be followed here. The closing 7 is the run id.
SplatConversionProgress record(Phase phase, double fraction, std::string message,
                               std::int64_t iteration = 0, double loss = 0,
                               std::int64_t splats = 0, double elapsed = 0) {
  return {phase, fraction, iteration, loss, splats, elapsed, std::move(message), 7};
}

// An unset `sent` means the line must send nothing, and a null `check` leaves the state untested.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<SplatConversionProgress> sent;
  std::function<void(const TrainerOutputState&)> check;
};

// A new TrainerOutput for each case keeps one line's state from reaching the next. The 30000
// expected iterations are the divisor behind the fractions in the tables.
void runTable(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    TrainerOutput output(30000, 7);
    Collected collected;
    output.handleLine(c.line, collected.sink());
    if (c.sent) {
      // An ASSERT and not an EXPECT, because the next line reads element 0. A failure here also
      // ends the rest of the table.
      ASSERT_EQ(collected.records.size(), 1u) << c.name;
      // The comparison is exact, doubles included, so expected fractions are either literals or
      // the same division the code does, such as 10.0 / 30000.
      EXPECT_EQ(collected.records[0], *c.sent) << c.name;
    } else {
      EXPECT_TRUE(collected.records.empty()) << c.name;
    }
    if (c.check) c.check(output.state());
  }
}

// Shared by two tests, so a form added here is also tried under the comma locale. Iteration 300 of
// 30000 gives 0.01, iteration 40000 is held to 0.99, and iteration 0 has a message without a
// number.
std::vector<LineCase> textCases() {
  return {
      {"loading", "Loading dataset \"/a b/orvane-input\"",
       record(Phase::loading, 0, "Loading Orvane dataset"), nullptr},
      {"loaded", "Loaded dataset with 12 training views and 2 eval views",
       record(Phase::initializing, 0, "Initializing splats"), nullptr},
      {"colmap points", "Using COLMAP points for initialization (4321 points)", std::nullopt,
       [](const auto& s) { EXPECT_EQ(s.inputPointCount, 4321); }},
      {"initialized", "Initialized 5000 splats, SH degree 3",
       record(Phase::training, 0, "Training splats", 0, 0, 5000),
       [](const auto& s) { EXPECT_EQ(s.lastSplatCount, 5000); }},
      {"iteration 300", "Iter 300: loss 0.125, visible 900, splats 6000, elapsed 12s",
       record(Phase::training, 0.01, "Training splats (300)", 300, 0.125, 6000, 12),
       [](const auto& s) {
         // The stored values have to agree with the record sent for the same line.
         EXPECT_EQ(s.lastIteration, 300);
         EXPECT_EQ(s.lastLoss, 0.125);
         EXPECT_EQ(s.lastSplatCount, 6000);
       }},
      {"lod iteration", "Iter 300 (LOD 1/2): loss 0.125, visible 900, splats 6000, elapsed 12s",
       record(Phase::refining, 0.01, "Training splats (300)", 300, 0.125, 6000, 12), nullptr},
      {"beyond the count", "Iter 40000: loss 0.5, visible 1, splats 2, elapsed 3s",
       record(Phase::training, 0.99, "Training splats (40000)", 40000, 0.5, 2, 3), nullptr},
      {"iteration 0", "Iter 0: loss 0.5, visible 1, splats 2, elapsed 0s",
       record(Phase::training, 0, "Training splats", 0, 0.5, 2, 0), nullptr},
      {"loss not a number text", "Iter 10: loss abc, visible 1, splats 20, elapsed 1.5s",
       record(Phase::training, 10.0 / 30000, "Training splats (10)", 10, 0, 20, 1.5),
       [](const auto& s) {
         // A loss of "abc" cannot be read and counts as 0, yet the iteration and splat count of
         // the line are still taken.
         EXPECT_EQ(s.lastIteration, 10);
         EXPECT_EQ(s.lastSplatCount, 20);
       }},
      {"loss nan", "Iter 10: loss nan, visible 1, splats 20, elapsed 1s",
       record(Phase::training, 10.0 / 30000, "Training splats (10)", 10, 0, 20, 1),
       [](const auto& s) {
         // Unlike "abc", "nan" does read as a number. It is stored as 0, and the flag is what
         // tells it from a real loss of 0.
         EXPECT_EQ(s.lastLoss, 0);
         EXPECT_TRUE(s.lastLossWasNotFinite);
       }},
      {"exported quoted", "Exported \"/w/splats/0/a \\\"q\\\" \\\\ b.ply\"",
       record(Phase::exporting, 0.98, "Writing Gaussian PLY"),
       [](const auto& s) { EXPECT_EQ(s.exportedPLYPath, "/w/splats/0/a \"q\" \\ b.ply"); }},
      {"exported plain", "Exported /w/splats/0/model.ply",
       record(Phase::exporting, 0.98, "Writing Gaussian PLY"),
       [](const auto& s) { EXPECT_EQ(s.exportedPLYPath, "/w/splats/0/model.ply"); }},
      {"done with blanks", "Done training   ", record(Phase::complete, 0.99, "Splat conversion complete"),
       nullptr},
      {"done and more", "Done training soon", std::nullopt, nullptr},
      {"lower case", "loading dataset x", std::nullopt, nullptr},
      {"lod announcement", "LOD 1/2: decimating keep 50%", std::nullopt, nullptr},
      {"stop requested", "Stop-and-export requested", std::nullopt, nullptr},
      {"iteration overflow", "Iter 99999999999999999999: loss 1, visible 1, splats 1, elapsed 1s",
       std::nullopt, [](const auto& s) { EXPECT_EQ(s.lastIteration, 0); }},
  };
}

TEST(TrainerOutputText, EveryLineFormOfTheTable) { runTable(textCases()); }

TEST(TrainerOutputText, TheTableHoldsUnderACommaDecimalLocale) {
  // A parser that follows the locale would stop at the point in "0.125" and read 0, so the
  // unchanged table shows that the reading does not depend on it.
  testing::CommaDecimalLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale could be made";
  runTable(textCases());
}

// The trainer's own printer writes these; the reader must take every one as the trainer meant.
TEST(TrainerOutputText, TheTrainersPrintedEventsReadBack) {
  // Has a level other than 0, so it must come back as refining. Its iteration, 31000, lies past
  // the 30000 expected, so the fraction is held to 0.99.
  orvane::IterEvent lod;
  lod.iter = 31000;
  lod.level = 1;
  lod.levels = 2;
  lod.loss = 0.0123457f;
  lod.visible = 10;
  lod.splats = 777;
  lod.elapsedSeconds = 95;
  // The same event at level 0, which must read as training. Its very small loss has to survive
  // printing and reading, and 15 of 30000 gives 0.0005.
  orvane::IterEvent tiny = lod;
  tiny.level = 0;
  tiny.levels = 0;
  tiny.iter = 15;
  tiny.loss = 1.5e-07f;
  // The expected losses are cast from the events' own values, so printing and reading back must
  // give exactly the number the event held.
  const struct {
    orvane::Event event;
    SplatConversionProgress sent;
  } cases[] = {
      {orvane::LoadingEvent{"/w/splats/0/orvane-input"},
       record(Phase::loading, 0, "Loading Orvane dataset")},
      {orvane::LoadedEvent{12, 2}, record(Phase::initializing, 0, "Initializing splats")},
      {orvane::InitializedEvent{4096, 3}, record(Phase::training, 0, "Training splats", 0, 0, 4096)},
      {lod, record(Phase::refining, 0.99, "Training splats (31000)", 31000, double(lod.loss), 777, 95)},
      {tiny, record(Phase::training, 15.0 / 30000, "Training splats (15)", 15, double(tiny.loss), 777, 95)},
      {orvane::ExportedEvent{"/w/splats/0/mo\"del.ply"},
       record(Phase::exporting, 0.98, "Writing Gaussian PLY")},
      {orvane::DoneEvent{}, record(Phase::complete, 0.99, "Splat conversion complete")},
  };
  for (const auto& c : cases) {
    TrainerOutput output(30000, 7);
    Collected collected;
    const auto line = orvane::printLine(c.event);
    output.handleLine(line, collected.sink());
    ASSERT_EQ(collected.records.size(), 1u) << line;
    EXPECT_EQ(collected.records[0], c.sent) << line;
  }
  // A point count sends no record, so it does not fit the table above and is checked through the
  // state. The empty sinks also show that values are stored when nobody listens. The quote inside
  // the path has to be escaped by the printer and restored by the reader.
  TrainerOutput output(30000);
  output.handleLine(orvane::printLine(orvane::ColmapPointsEvent{321}), {});
  output.handleLine(orvane::printLine(orvane::ExportedEvent{"/w/splats/0/mo\"del.ply"}), {});
  EXPECT_EQ(output.state().inputPointCount, 321);
  EXPECT_EQ(output.state().exportedPLYPath, "/w/splats/0/mo\"del.ply");
}

// A line is as long as the trainer makes it: none may cost more than one walk over it.
TEST(TrainerOutputText, MegabyteLinesOfAnyShapeAreHandled) {
  // 1 << 20 is 1048576, the same as stdoutLineLimit. A case of exactly this size still passes
  // appendStdout, while one with further text around it is dropped there.
  const std::size_t megabyte = 1 << 20;
  const std::string letters(megabyte, 'a');
  const std::string blanks(megabyte, ' ');
  const std::string digits(megabyte, '7');
  // `iteration` is the value the state must end with; 0 stands for a line that is not taken as an
  // iteration.
  const struct {
    const char* name;
    std::string line;
    std::int64_t iteration = 0;
  } cases[] = {
      {"letters", letters},
      {"blanks inside", "x" + blanks + "x"},
      {"digits", digits},
      {"iteration then letters", "Iter 1: loss " + letters},
      {"iteration then blanks", "Iter 1: loss" + blanks + "x"},
      {"iteration number", "Iter " + digits + ": loss 1, visible 1, splats 1, elapsed 1s"},
      {"iteration loss", "Iter 1: loss " + letters + ", visible 1, splats 1, elapsed 1s", 1},
      {"initialized then blanks", "Initialized" + blanks + "7" + blanks + "x"},
      {"points then digits", "Using COLMAP points for initialization (" + digits},
      {"repeated leads", [] {
         // Repeats the beginnings of three forms without completing one, so a matcher that rescans
         // the rest of the line at each beginning would take quadratic time.
         std::string line;
         while (line.size() < (1 << 20)) line += "Initialized 1 Iter 1 Using COLMAP points ";
         return line;
       }()},
      {"open brackets", std::string(megabyte, '[')},
      {"nested arrays", std::string(megabyte / 2, '[') + std::string(megabyte / 2, ']')},
      {"nested objects", [] {
         // Valid JSON, 100000 objects deep: reading and freeing it must not exhaust the stack. It
         // has no "type" member, so the line then goes to the text patterns as well.
         std::string line;
         for (int i = 0; i < 100000; ++i) line += "{\"a\":";
         return line + "1" + std::string(100000, '}');
       }()},
      {"json string", "{\"type\":\"progress\",\"message\":\"" + letters + "\"}"},
  };
  for (const auto& c : cases) {
    TrainerOutput output(30000, 7);
    Collected collected;
    output.handleLine(c.line, collected.sink());
    // The same line takes both routes. handleLine has no length limit, while appendStdout drops a
    // line over 1048576 bytes, such as the blanks between two letters, which is two bytes over.
    // The state must come out the same either way.
    output.appendStdout(c.line + "\n", collected.sink());
    const auto state = output.state();
    EXPECT_EQ(state.lastIteration, c.iteration) << c.name;
    EXPECT_EQ(state.lastLoss, 0) << c.name;
    EXPECT_EQ(state.inputPointCount, 0) << c.name;
    // The iteration serves as the expected splat count too: the one case that reads as an
    // iteration has 1 for both, and the others leave both at 0.
    EXPECT_EQ(state.lastSplatCount, c.iteration) << c.name;
  }
  // The long line of a real form still reads as that form.
  TrainerOutput output(30000, 7);
  Collected collected;
  // Given straight to handleLine, since appendStdout would drop a line of this length. The blanks
  // after the loss must not spoil its value, and 12 of 30000 gives 0.0004.
  output.handleLine("Iter 12: loss 0.5" + blanks + ", visible 1, splats 3, elapsed 1s", collected.sink());
  ASSERT_EQ(collected.records.size(), 1u);
  EXPECT_EQ(collected.records[0], record(Phase::training, 12.0 / 30000, "Training splats (12)", 12, 0.5, 3, 1));
}

// Iterations are divided by this count, so 0 must not get through.
TEST(TrainerOutputText, ExpectedCountBelowOneCountsAsOne) {
  EXPECT_EQ(TrainerOutput(0).expectedIterations(), 1);
  EXPECT_EQ(TrainerOutput(-5).expectedIterations(), 1);
}

// In "training fields" the iteration 12.9 is cut to 12, the splat count given as text counts as 0,
// and the empty message is kept instead of the default. "Training" with a capital is no known
// phase and falls back to loading. The unknown type shows that a typed message is not read as
// text, although its message is a line the text reader knows.
TEST(TrainerOutputJson, StructuredMessages) {
  const std::vector<LineCase> cases = {
      {"bare progress", R"({"type":"progress"})", record(Phase::loading, 0, "Loading Orvane dataset"),
       nullptr},
      {"refining default message", R"({"type":"progress","phase":"refining","iteration":5})",
       record(Phase::refining, 0, "Refining splats", 5), nullptr},
      {"training fields",
       R"({"type":"progress","phase":"training","fraction":0.5,"iteration":12.9,"loss":0.25,"splatCount":"9","elapsedSeconds":3,"message":""})",
       record(Phase::training, 0.5, "", 12, 0.25, 0, 3), nullptr},
      {"fraction held to one", R"({"type":"progress","fraction":7})",
       record(Phase::loading, 1, "Loading Orvane dataset"), nullptr},
      {"fraction held to zero", R"({"type":"progress","fraction":-2,"phase":"Training"})",
       record(Phase::loading, 0, "Loading Orvane dataset"), nullptr},
      {"unknown type", R"({"type":"hello","message":"Done training"})", std::nullopt, nullptr},
      {"type not text", R"({"type":5})", std::nullopt, nullptr},
      {"array", R"(["Done training"])", std::nullopt, nullptr},
      {"error", R"({"type":"error","message":"GPU lost"})", std::nullopt,
       [](const auto& s) { EXPECT_EQ(s.errorMessage, "GPU lost"); }},
      {"result",
       R"({"type":"result","summary":{"sparseFolder":"/s","imageFolder":"/i","splatFolder":"/w/splats/0","plyFile":"/w/splats/0/m.ply","spzFile":"  ","radFile":"/w/splats/0/m.rad","outputSplatCount":12,"finalLoss":0.5,"warnings":["w"]}})",
       std::nullopt,
       [](const auto& s) {
         // Stops this check before the summary is dereferenced, which would be undefined behaviour
         // if none was stored.
         ASSERT_TRUE(s.jsonSummary);
         // The summary gives "  " for this path, and a blank text counts as no path.
         EXPECT_EQ(s.jsonSummary->spzFile, std::nullopt);
         EXPECT_EQ(s.jsonSummary->radFile, "/w/splats/0/m.rad");
         EXPECT_EQ(s.jsonSummary->outputSplatCount, 12);
         EXPECT_EQ(s.jsonSummary->warnings, std::vector<std::string>{"w"});
         // The stamp is the current time, so just its length can be compared. A form such as
         // YYYY-MM-DDThh:mm:ssZ has 20 characters.
         EXPECT_EQ(s.jsonSummary->exportedAt.size(), 20u);
       }},
      {"result without ply",
       R"({"type":"result","summary":{"sparseFolder":"/s","imageFolder":"/i","splatFolder":"/w"}})",
       std::nullopt, [](const auto& s) { EXPECT_FALSE(s.jsonSummary); }},
  };
  runTable(cases);

  // Needs two lines on one output, which runTable does not offer. The second error has no message
  // and must clear "first" instead of leaving it as if it belonged to the newer error.
  TrainerOutput output(100);
  output.handleLine(R"({"type":"error","message":"first"})", {});
  output.handleLine(R"({"type":"error"})", {});
  EXPECT_EQ(output.state().errorMessage, std::nullopt);
}

// Cuts the stream inside a word and inside a character. The records must be those of the whole
// lines, in order, and the path must come back with its bytes intact.
TEST(TrainerOutputStreams, LinesAreAssembledFromBytes) {
  TrainerOutput output(100);
  Collected collected;
  const std::string exported = "Exported \"/w/Sc\xC3\xA8ne/model.ply\"\n";
  // This is the index of the second byte, so the first piece ends with \xC3 alone, which is
  // invalid until the next piece arrives.
  const auto split = exported.find('\xA8');  // inside the two-byte "è"
  output.appendStdout("Loading data", collected.sink());
  // Ends the line begun before, adds a complete one, then an empty and a blank line, neither of
  // which may send a record.
  output.appendStdout("set x\nLoaded dataset with 1 training views and 0 eval views\n\n  \n",
                      collected.sink());
  output.appendStdout(exported.substr(0, split), collected.sink());
  output.appendStdout(exported.substr(split), collected.sink());
  output.appendStdout("Done training", collected.sink());  // no final line feed: never handled
  ASSERT_EQ(collected.records.size(), 3u);
  EXPECT_EQ(collected.records[0].phase, Phase::loading);
  EXPECT_EQ(collected.records[1].phase, Phase::initializing);
  EXPECT_EQ(collected.records[2].phase, Phase::exporting);
  EXPECT_EQ(output.state().exportedPLYPath, "/w/Sc\xC3\xA8ne/model.ply");
}

// However the bytes arrive, the same lines come out; a line past the limit is dropped whole, up
// to its line feed, and what waits for a line feed never grows past the limit.
TEST(TrainerOutputStreams, ChunksMakeTheSameLinesAndLongLinesAreDropped) {
  // Taken from the class, so the cases built around it move along if the limit is changed.
  constexpr auto limit = TrainerOutput::stdoutLineLimit;
  // Makes one chunk of each byte, the finest split a reader can meet.
  const auto bytewise = [](std::string_view text) {
    std::vector<std::string> chunks;
    for (const char c : text) chunks.emplace_back(1, c);
    return chunks;
  };
  // An "Exported" line of exactly `size` bytes.
  const auto exportedLine = [](std::size_t size) { return "Exported /w/" + std::string(size - 12, 'a'); };
  struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Phase> phases;
    // Length of the stored path: the line without the nine bytes of "Exported ", so limit - 9 for
    // a line exactly at the limit. Unset when no export line may be read.
    std::optional<std::size_t> exportedPathSize;
  };
  // The unterminated case sends limit + 11 bytes before its line feed. The excess must not come
  // out as a line of its own, and "Done training" behind the line feed must still be read. The
  // last two cases differ from the kept ones by a single byte, which fixes the limit as inclusive.
  const std::vector<ChunkCase> cases = {
      {"split in a line", {"Loaded data", "set with 1 training views and 0 eval views\n"},
       {Phase::initializing}, std::nullopt},
      {"line feed alone", {"Done training", "\n", "Loading dataset", "\n"}, {Phase::complete, Phase::loading},
       std::nullopt},
      {"byte by byte", bytewise("Loading dataset\nDone training\n"), {Phase::loading, Phase::complete},
       std::nullopt},
      {"unterminated past the limit, then a line",
       {std::string(limit / 2, 'x'), std::string(limit / 2, 'x'), std::string(10, 'x'), "x\nDone training\n"},
       {Phase::complete}, std::nullopt},
      {"long line inside one chunk", {std::string(limit + 1, 'x') + "\nDone training\n"}, {Phase::complete},
       std::nullopt},
      {"a line at the limit is kept", {exportedLine(limit) + "\n"}, {Phase::exporting}, limit - 9},
      {"a line at the limit across chunks", {exportedLine(limit).substr(0, 100), exportedLine(limit).substr(100), "\n"},
       {Phase::exporting}, limit - 9},
      {"one byte over is dropped", {exportedLine(limit + 1).substr(0, 100), exportedLine(limit + 1).substr(100),
                                    "\nDone training\n"},
       {Phase::complete}, std::nullopt},
  };
  for (const auto& c : cases) {
    TrainerOutput output(100);
    Collected collected;
    for (const auto& chunk : c.chunks) {
      output.appendStdout(chunk, collected.sink());
      // Checked after each chunk and not just at the end, so that a buffer which grows for a while
      // and then shrinks is caught as well.
      EXPECT_LE(output.pendingStdoutBytes(), limit) << c.name;
    }
    // The chunks of each case end in a line feed, so nothing may be left waiting, not even after a
    // dropped line.
    EXPECT_EQ(output.pendingStdoutBytes(), 0u) << c.name;
    std::vector<Phase> phases;
    for (const auto& r : collected.records) phases.push_back(r.phase);
    EXPECT_EQ(phases, c.phases) << c.name;
    const auto exported = output.state().exportedPLYPath;
    // Comparing lengths keeps a failure from printing a path of about a megabyte.
    EXPECT_EQ(exported ? std::optional(exported->size()) : std::nullopt, c.exportedPathSize) << c.name;
  }
}

// The byte \xFF cannot occur in UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the rest
// of the line is read as usual.
TEST(TrainerOutputStreams, InvalidBytesAreReplacedNotTheLineLost) {
  TrainerOutput output(100);
  Collected collected;
  output.appendStdout("Exported /w/a\xFF.ply\n", collected.sink());
  EXPECT_EQ(collected.records.size(), 1u);
  EXPECT_EQ(output.state().exportedPLYPath, "/w/a\xEF\xBF\xBD.ply");
}

TEST(TrainerOutputStreams, StandardErrorKeepsItsTrimmedTail) {
  TrainerOutput output(100);
  // Unset and not empty, both before any output and after blanks alone, so a caller can tell that
  // there is no error text.
  EXPECT_EQ(output.state().stderrText, std::nullopt);
  output.appendStderr("  \n");
  EXPECT_EQ(output.state().stderrText, std::nullopt);
  output.appendStderr("warning: x\nerr");
  // Finishes the word begun in the chunk before. The two must join without a break, and the final
  // line feed is trimmed.
  output.appendStderr("or: boom\n");
  EXPECT_EQ(output.state().stderrText, "warning: x\nerror: boom");
  // These 65536 bytes fill the buffer alone and push out what came before. The next append is 13
  // bytes long and drops as many from the front.
  output.appendStderr(std::string(TrainerOutput::stderrLimit, '\xC3'));  // broken, and over the limit
  output.appendStderr("\nerror: last\n");
  // state() returns a temporary, so the text is taken into a variable of its own before it is
  // searched.
  const auto text = *output.state().stderrText;
  EXPECT_TRUE(text.ends_with("error: last"));
  // The earlier message lay in front of the filler and must be gone, which shows that the tail is
  // kept and not the head.
  EXPECT_EQ(text.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::trainer
