/*
 * Checks that step times are replaced per step, stored in a fixed text form and handed out only
 * for the record they belong to. The second test feeds damaged files and entries through the same
 * readers and expects the usable times to remain. Both work in a temporary folder.
 */
#include "app/records/step_durations.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/records/test_support.h"

namespace nimbrel::records {
namespace {

namespace fs = std::filesystem;

// Returns the raw text, so that layout and key order can be compared and not just the parsed
// values.
std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StepDurations, EachStepsEntryIsReplacedAndReadBackSorted) {
  testing::TemporaryFolder folder;
  EXPECT_TRUE(readStepDurations(folder.path()).empty());  // no file yet
  // Training is written before extraction and then again, so the result shows both the sorting by
  // name and the replacement: 98.5 must be gone.
  writeStepDuration(folder.path(), trainingStepName, {"2026-12-16T01:00:00Z", 98.5});
  writeStepDuration(folder.path(), extractionStepName, {"2026-12-16T00:40:00Z", 27});
  writeStepDuration(folder.path(), trainingStepName, {"2026-12-16T01:30:00Z", 1111.25});
  const StepDurations read = readStepDurations(folder.path());
  EXPECT_EQ(read, (StepDurations{{"extraction", {"2026-12-16T00:40:00Z", 27}},
                                 {"training", {"2026-12-16T01:30:00Z", 1111.25}}}));
  // The 27 appears as 27.0 because seconds is held as a double, and the text ends without a
  // newline.
  EXPECT_EQ(fileText(folder.path() / stepDurationsFileName),
            "{\n"
            "  \"extraction\": {\n"
            "    \"exportedAt\": \"2026-12-16T00:40:00Z\",\n"
            "    \"seconds\": 27.0\n"
            "  },\n"
            "  \"training\": {\n"
            "    \"exportedAt\": \"2026-12-16T01:30:00Z\",\n"
            "    \"seconds\": 1111.25\n"
            "  }\n"
            "}");

  // A time belongs to the record it timed only.
  EXPECT_EQ(stepDurationOf(read, trainingStepName, "2026-12-16T01:30:00Z"), 1111.25);
  // This is the time of the first training run, whose entry was replaced.
  EXPECT_EQ(stepDurationOf(read, trainingStepName, "2026-12-16T01:00:00Z"), std::nullopt);
  EXPECT_EQ(stepDurationOf(read, matchingStepName, "2026-12-16T01:30:00Z"), std::nullopt);
  EXPECT_EQ(stepDurationOf(read, extractionStepName, ""), std::nullopt);
}

// The times only inform: a damaged file or entry costs those times and nothing else.
TEST(StepDurations, DamagedFilesAndEntriesAreLeftOut) {
  testing::TemporaryFolder folder;
  const fs::path file = folder.path() / stepDurationsFileName;
  // Empty text and non-JSON fail to parse, the array is not an object, and the last is a valid
  // object whose single entry is unusable.
  for (const char* text : {"", "not json", "[1, 2]", "{\"features\": 3}"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read.
    std::ofstream(file) << text;
    EXPECT_TRUE(readStepDurations(folder.path()).empty()) << text;
  }
  const nlohmann::json mixed = nlohmann::json::parse(R"({
    "features": {"exportedAt": "a", "seconds": 12.5},
    "matching": {"exportedAt": 4, "seconds": 1},
    "sparseModel": {"exportedAt": "b", "seconds": -1},
    "training": {"exportedAt": "c", "seconds": "long"},
    "extraction": {"exportedAt": "d", "seconds": 3, "later": true}
  })");
  // Three of the five entries fail on one field each; the unknown key "later" does no harm.
  EXPECT_EQ(stepDurationsFromJson(mixed),
            (StepDurations{{"features", {"a", 12.5}}, {"extraction", {"d", 3}}}));
  // A damaged file is replaced whole by the next write.
  std::ofstream(file) << "not json";
  writeStepDuration(folder.path(), featuresStepName, {"e", 2});
  EXPECT_EQ(readStepDurations(folder.path()), (StepDurations{{"features", {"e", 2}}}));
}

}  // namespace
}  // namespace nimbrel::records
