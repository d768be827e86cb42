/*
 * Exercises how appended log output is batched, flushed, cleared and trimmed. Tests of timing
 * build a model over their own FakeWorld and move its timers by hand with advanceTimers, so the
 * 250 ms flush delay is checked without waiting. They drive the model through ModelTestAccess and
 * read the published text back from operationLog(). The trimming tests need no model and call
 * trimmedOperationLog directly.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/base/graphemes.h"
#include "app/model/model_test_support.h"

namespace nimbrel::model {
namespace {

using testing::FakeWorld;
using testing::makeModel;

// The count is in pieces, not bytes: 260 times "l\n" is 520 bytes. Zero or less gives an empty
// string.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(OperationLog, ABurstOfChunksIsPublishedTogetherAQuarterSecondAfterItsFirstChunk) {
  FakeWorld world;
  auto model = makeModel(world);
  int publications = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::operationLogChanged, [&] { ++publications; });

  ModelTestAccess{*model}.appendOperationLog("");
  EXPECT_FALSE(model->isOperationLogFlushPending());
  ModelTestAccess{*model}.appendOperationLog("Reading ");
  world.advanceTimers(100);
  ModelTestAccess{*model}.appendOperationLog("images\n");
  // 100 + 149 = 249 ms since the first chunk, one short of the delay. The second chunk must not
  // restart the timer, or the next millisecond would publish nothing.
  world.advanceTimers(149);
  EXPECT_EQ(model->operationLog(), "");
  EXPECT_EQ(publications, 0);
  world.advanceTimers(1);
  EXPECT_EQ(model->operationLog(), "Reading images\n");
  EXPECT_EQ(publications, 1);
  EXPECT_FALSE(model->isOperationLogFlushPending());

  // The next chunk starts a new batch with its own quarter second.
  ModelTestAccess{*model}.appendOperationLog("Matching");
  world.advanceTimers(249);
  EXPECT_EQ(model->operationLog(), "Reading images\n");
  world.advanceTimers(1);
  EXPECT_EQ(model->operationLog(), "Reading images\nMatching");
}

TEST(OperationLog, LinesOfTheModelFollowTheOutputOnALineOfTheirOwn) {
  FakeWorld world;
  auto model = makeModel(world);
  // Nothing in the log yet: the line is dropped.
  ModelTestAccess{*model}.clearOperationLog();
  ModelTestAccess{*model}.appendOperationLogLine("Features done");
  EXPECT_EQ(model->operationLog(), "");

  // A pending chunk without a newline is flushed first, and the line starts on a new line.
  ModelTestAccess{*model}.appendOperationLog("Elapsed 3s");
  ModelTestAccess{*model}.appendOperationLogLine("Features done");
  EXPECT_EQ(model->operationLog(), "Elapsed 3s\nFeatures done\n");
  EXPECT_FALSE(model->isOperationLogFlushPending());
  // After a newline no empty line is put in.
  ModelTestAccess{*model}.appendOperationLogLine("Matching done");
  EXPECT_EQ(model->operationLog(), "Elapsed 3s\nFeatures done\nMatching done\n");
}

TEST(OperationLog, ClearingDropsWhatIsPending) {
  FakeWorld world;
  auto model = makeModel(world);
  ModelTestAccess{*model}.appendOperationLog("old\n");
  ModelTestAccess{*model}.flushOperationLog();
  ModelTestAccess{*model}.appendOperationLog("pending");
  ModelTestAccess{*model}.clearOperationLog();
  EXPECT_EQ(model->operationLog(), "");
  // Runs well past the delay, so a flush that survived the clear would bring "pending" back.
  world.advanceTimers(1000);
  EXPECT_EQ(model->operationLog(), "");
}

TEST(OperationLog, APendingFlushEndsWithTheModel) {
  FakeWorld world;
  auto model = makeModel(world);
  ModelTestAccess{*model}.appendOperationLog("late");
  // The flush callback captures the model's this pointer, so the timer has to go when the model
  // does.
  model.reset();
  world.advanceTimers(1000);
  EXPECT_EQ(world.activeTimerCount(), 0u);
}

TEST(OperationLog, TrimmingKeepsTheNewestCharactersFromALineStartAndTheNewestLines) {
  const std::string line = repeated("x", 99) + "\n";  // 100 characters
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string exact = repeated(line, 240);  // 24,000 characters
  // With no newline there is no line start to move to, so the last 24,000 characters stay as they
  // are.
  const std::string noNewline = repeated("y", 30000);
  // 260 newlines make 261 pieces, the last one empty, so the oldest line goes and 259 remain.
  // Without the final newline there are exactly 260 pieces and nothing is cut.
  const std::string lines260 = repeated("l\n", 260);
  const std::string lines260Open = repeated("l\n", 259) + "l";
  const Case cases[] = {
      {"exactly at the limit", exact, exact},
      // One more character: the cut falls exactly at a line start, and that line still goes.
      {"one over the limit", "z" + exact, repeated(line, 239)},
      {"no newline", noNewline, repeated("y", 24000)},
      {"260 closed lines", lines260, repeated("l\n", 259)},
      {"260 lines without a final newline", lines260Open, lines260Open},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NimbrelStudioModel::trimmedOperationLog(c.text), c.expected) << c.name;
  }
}

TEST(OperationLog, CharactersAreCountedAsUserPerceivedCharacters) {
  // "e" with a combining acute accent is one character of three bytes.
  const std::string accented = "e\xCC\x81";
  // 72,000 bytes but 24,000 graphemes: the byte shortcut does not apply, and the real count keeps
  // the text whole.
  const std::string text = repeated(accented, 24000);
  EXPECT_EQ(NimbrelStudioModel::trimmedOperationLog(text), text);
  const std::string over = "a" + text;
  EXPECT_EQ(NimbrelStudioModel::trimmedOperationLog(over), text);
  EXPECT_EQ(base::graphemeCount(NimbrelStudioModel::trimmedOperationLog(over)), 24000u);
}

TEST(OperationLog, EveryFlushKeepsThePublishedLogWithinItsLimits) {
  FakeWorld world;
  auto model = makeModel(world);
  for (int i = 0; i < 400; ++i) ModelTestAccess{*model}.appendOperationLog("line " + std::to_string(i) + "\n");
  world.advanceTimers(250);
  const std::string& log = model->operationLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 259);
  EXPECT_EQ(log.substr(0, 9), "line 141\n");
  ModelTestAccess{*model}.appendOperationLogLine("done");
  EXPECT_EQ(model->operationLog().substr(0, 9), "line 142\n");
}

}  // namespace
}  // namespace nimbrel::model
