/*
 * Checks how a workspace's metadata record is decoded from JSON, normalised, and written back.
 * Every test starts from requiredOnly(), so a value seen under another key is either a decoder
 * default or something the test put there. The decoding tests stay in memory, while the last one
 * writes the record to a temporary folder, looks at the raw file and reads it back.
 */
#include "app/records/workspace_metadata.h"

#include <gtest/gtest.h>

#include "app/records/record_json.h"
#include "app/records/test_support.h"
#include "app/records/workspace_root.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

// A file of an older layout: only the required keys.
json requiredOnly() {
  // RequiredKeys erases each of these ten keys in turn and expects a throw, so an optional key
  // added here would make that test fail.
  return json{{"schemaVersion", 7},
              {"updatedAt", "2024-01-02T03:04:05Z"},
              {"workspaceName", "Kitchen"},
              {"sfmBackend", "colmap"},
              {"maskPeopleIn360", true},
              {"maskBottomIn360", false},
              {"preparedSphericalResolutionLimit", 1024},
              {"sphericalPoseCount", 12},
              {"sphericalFramesPerSecond", 3},
              {"splatTrainingSteps", 30000}};
}

TEST(WorkspaceMetadata, OlderLayoutReadsWithDefaults) {
  WorkspaceMetadata m = workspaceMetadataFromJson(requiredOnly());
  EXPECT_EQ(m.schemaVersion, 7);
  EXPECT_EQ(m.workspaceName, "Kitchen");
  EXPECT_FALSE(m.inputPath);
  const WorkspaceSettings& s = m.settings;
  // None of the settings checked from here on is in the record, so these values are the decoder's
  // defaults.
  EXPECT_TRUE(s.maskInSfM);
  EXPECT_FALSE(s.maskBackgroundInFlatInput);
  EXPECT_EQ(rawValue(s.standardVideoFrameResolutionLimit), 2048);
  EXPECT_EQ(rawValue(s.standardVideoFramesPerSecond), 4);
  EXPECT_FALSE(s.superUserModeEnabled);
  EXPECT_EQ(s.superUserVideoDurationLimitSeconds, 0);
  EXPECT_EQ(s.sharpnessCandidateCount, 25);
  EXPECT_EQ(s.splatMaxSplats, 2000000);
  EXPECT_EQ(s.orvaneImageResolutionLimit, OrvaneImageResolutionLimit::standard1920);
  EXPECT_EQ(s.reconstructionMode, ReconstructionMode::local);
  EXPECT_TRUE(s.useGlobalMapping);
  EXPECT_FALSE(s.useExhaustiveMatching);
  EXPECT_FALSE(s.useHighFeatureSensitivity);
  EXPECT_EQ(rawValue(s.sphericalSequentialMatchingOverlap), 4);
  EXPECT_FALSE(s.sphericalColmapMaxEnabled);
}

TEST(WorkspaceMetadata, TheNameIsReadUnderTheNameRule) {
  json value = requiredOnly();
  // The newline and the escape character are dropped before the length is counted. "Kitchen" then
  // takes 7 of the 241 bytes allowed, and 234 of the 100000 letters n still fit.
  value["workspaceName"] = "Kit\nchen\x1b" + std::string(100000, 'n');
  const auto name = workspaceMetadataFromJson(value).workspaceName;
  EXPECT_EQ(name, "Kitchen" + std::string(maximumWorkspaceNameBytes - 7, 'n'));
}

TEST(WorkspaceMetadata, RequiredKeys) {
  const json required = requiredOnly();
  // The loop walks its own untouched copy, because erasing from the object being iterated would
  // invalidate the iteration.
  for (const auto& item : required.items()) {
    json value = requiredOnly();
    value.erase(item.key());
    EXPECT_THROW(workspaceMetadataFromJson(value), RecordDecodeError) << item.key();
    // The assignment puts the erased key back with a null value: for a required key, null is
    // refused just as absence is.
    value[item.key()] = nullptr;
    EXPECT_THROW(workspaceMetadataFromJson(value), RecordDecodeError) << item.key();
  }
  json wrong = requiredOnly();
  // An optional key may be missing, but one that is present with the wrong type is an error and
  // does not fall back to its default.
  wrong["useGlobalMapping"] = "yes";
  EXPECT_THROW(workspaceMetadataFromJson(wrong), RecordDecodeError);
  // Starting afresh removes the bad useGlobalMapping, which would otherwise cause the throw by
  // itself.
  wrong = requiredOnly();
  wrong["inputPath"] = 3;
  EXPECT_THROW(workspaceMetadataFromJson(wrong), RecordDecodeError);
}

TEST(WorkspaceMetadata, Normalisations) {
  struct Case {
    json extra;
    // The key looked up in the written record. It can differ from the one in `extra`: minutes go
    // in and seconds come out.
    const char* key;
    json expected;
  };
  // Three kinds of rule show here. An overlap other than 4, 6 or 8 falls back to 4, not to the
  // nearest choice, so 7 gives 4. The candidate count is clamped to its range, so 0 gives 5 and 31
  // gives 30. Values such as a resolution limit of 777 pass through unchanged.
  const std::vector<Case> cases = {
      {{{"sphericalSequentialMatchingOverlap", 6}}, "sphericalSequentialMatchingOverlap", 6},
      {{{"sphericalSequentialMatchingOverlap", 8}}, "sphericalSequentialMatchingOverlap", 8},
      {{{"sphericalSequentialMatchingOverlap", 5}}, "sphericalSequentialMatchingOverlap", 4},
      {{{"sphericalSequentialMatchingOverlap", 7}}, "sphericalSequentialMatchingOverlap", 4},
      {{{"sphericalSequentialMatchingOverlap", 12}}, "sphericalSequentialMatchingOverlap", 4},
      {{{"sharpnessCandidateCount", 0}}, "sharpnessCandidateCount", 5},
      {{{"sharpnessCandidateCount", 31}}, "sharpnessCandidateCount", 30},
      {{{"standardVideoFramesPerSecond", 2}}, "standardVideoFramesPerSecond", 4},
      {{{"standardVideoFramesPerSecond", 5}}, "standardVideoFramesPerSecond", 5},
      {{{"yoloVideoDurationLimitMinutes", 2}}, "yoloVideoDurationLimitSeconds", 120},
      {{{"yoloVideoDurationLimitSeconds", -1}}, "yoloVideoDurationLimitSeconds", 0},
      {{{"standardVideoFrameResolutionLimit", 777}}, "standardVideoFrameResolutionLimit", 777},
      {{{"splatMaxSplats", 5}}, "splatMaxSplats", 5},
      {{{"reconstructionMode", "hybrid"}}, "reconstructionMode", "hybrid"},
      {{{"sfmBackend", "apple"}}, "sfmBackend", "apple"},
      {{{"orvaneImageResolutionLimit", "max"}}, "orvaneImageResolutionLimit", "max"},
  };
  for (const auto& c : cases) {
    json value = requiredOnly();
    // update() replaces a key that is already there, as with sfmBackend, and adds the others.
    value.update(c.extra);
    json written = toJson(workspaceMetadataFromJson(value));
    EXPECT_EQ(written.at(c.key), c.expected) << c.extra.dump();
  }
}

TEST(WorkspaceMetadata, WritesAll26KeysAndReadsBack) {
  TemporaryFolder folder;
  json value = requiredOnly();
  value["yoloVideoDurationLimitMinutes"] = 2;
  WorkspaceMetadata m = workspaceMetadataFromJson(value);
  writeWorkspaceMetadata(m, folder.path());
  json written = readRecordFile(folder.path() / "nimbrelstudio-workspace.json");
  EXPECT_EQ(written.size(), 25u);  // every key but the absent input
  EXPECT_FALSE(written.contains("inputPath"));
  EXPECT_FALSE(written.contains("yoloVideoDurationLimitMinutes"));
  EXPECT_EQ(written["yoloVideoDurationLimitSeconds"], 120);
  // `m` was decoded from the minutes key and the file holds only seconds, so equality also shows
  // that both forms decode to the same setting.
  EXPECT_EQ(readWorkspaceMetadata(folder.path()), m);

  m.inputPath = "/home/u/Videos/walk/around.mov";
  writeWorkspaceMetadata(m, folder.path());
  // The raw text is needed because parsing turns the escaped slashes back into plain ones and
  // would hide how they were written.
  std::string text = readText(folder.path() / "nimbrelstudio-workspace.json");
  EXPECT_NE(text.find(R"("inputPath": "\/home\/u\/Videos\/walk\/around.mov")"), std::string::npos);
  EXPECT_EQ(readRecordFile(folder.path() / "nimbrelstudio-workspace.json").size(), 26u);
  EXPECT_EQ(readWorkspaceMetadata(folder.path()), m);
}

}  // namespace
}  // namespace nimbrel::records
