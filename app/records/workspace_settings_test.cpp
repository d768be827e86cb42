/*
 * Checks the settings' JSON form, their reading rules and their limits. Most tests go through two
 * small helpers that write settings to a fresh object and read them back. The per-field tests walk
 * the field table instead of naming members, so a setting added there is covered without a new
 * test. The literal defaults and the clamp cases are spelled out by hand, and need an edit when a
 * default or a limit changes.
 */
#include "app/records/workspace_settings.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "app/records/workspace_settings_testing.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;

// Starts from an empty object, so the result holds exactly the keys the writer adds and its size
// can be compared with the number of fields.
json settingsJson(const WorkspaceSettings& settings) {
  json out = json::object();
  writeWorkspaceSettings(settings, out);
  return out;
}

WorkspaceSettings settingsFrom(const json& value) {
  return readWorkspaceSettings(JsonObjectReader(value, "WorkspaceSettings"));
}

using testing::forEachSettingField;
using testing::otherValue;
using testing::settingsWithEveryOneChanged;

// The expected keys are literals, not taken from the table, so renaming a key there fails here
// instead of passing unnoticed. Two of them, the yolo keys, differ from their member names and
// must stay for existing records to read.
TEST(WorkspaceSettings, DefaultsAreANewWorkspacesUnderTheRecordKeys) {
  const json expected = {{"sfmBackend", "colmap"},
                         {"maskInSfM", true},
                         {"maskPeopleIn360", true},
                         {"maskBottomIn360", false},
                         {"maskBackgroundInFlatInput", false},
                         {"preparedSphericalResolutionLimit", 1024},
                         {"standardVideoFrameResolutionLimit", 2048},
                         {"standardVideoFramesPerSecond", 4},
                         {"yoloModeEnabled", false},
                         {"yoloVideoDurationLimitSeconds", 0},
                         {"sphericalPoseCount", 16},
                         {"sphericalFramesPerSecond", 3},
                         {"sharpnessCandidateCount", 25},
                         {"splatTrainingSteps", 10000},
                         {"splatMaxSplats", 2000000},
                         {"orvaneImageResolutionLimit", "1920"},
                         {"reconstructionMode", "local"},
                         {"useGlobalMapping", true},
                         {"useExhaustiveMatching", false},
                         {"useHighFeatureSensitivity", false},
                         {"sphericalSequentialMatchingOverlap", 4},
                         {"sphericalColmapMaxEnabled", false}};
  EXPECT_EQ(settingsJson(WorkspaceSettings{}), expected);
  EXPECT_EQ(settingsFrom(expected), WorkspaceSettings{});
  // The defaults are within every limit, so a new workspace saves what it shows.
  EXPECT_EQ(clampedWorkspaceSettings(WorkspaceSettings{}), WorkspaceSettings{});
}

TEST(WorkspaceSettings, EveryFieldHasItsOwnKeyAndReadsBackWhatWasWritten) {
  // One field changed at a time: a field written under another's key, or read into another
  // member, shows as a second changed key or a changed record.
  const json defaults = settingsJson(WorkspaceSettings{});
  std::vector<std::string> keys;
  forEachSettingField([&](const auto& field) {
    const std::string key(field.key);
    keys.push_back(key);
    WorkspaceSettings changed;
    // A bool flips, a number goes up by one (10000 steps become 10001) and an enumeration takes
    // another of its cases.
    changed.*(field.member) = otherValue(changed.*(field.member));
    // Guards the checks below: if the value had not changed, they would have nothing to detect.
    // The assertion leaves only this visit of the lambda, and the remaining fields are still
    // visited.
    ASSERT_NE(changed, WorkspaceSettings{}) << key;
    const json written = settingsJson(changed);
    EXPECT_EQ(written.size(), defaults.size()) << key;
    for (const auto& item : defaults.items()) {
      // Compares two truths for each key: whether its written value differs from the default, and
      // whether it is the key of the changed field. They must agree, so both a change that is not
      // written and a change that spills into another key fail.
      EXPECT_EQ(written.at(item.key()) != item.value(), item.key() == key)
          << key << " changed, " << item.key() << " written";
    }
    EXPECT_EQ(settingsFrom(written), changed) << key;
  });
  // Two fields sharing a key would give one JSON entry for two collected names, so the counts
  // would differ.
  EXPECT_EQ(keys.size(), defaults.size());
  std::sort(keys.begin(), keys.end());
  // After sorting, equal keys stand side by side, so finding no adjacent pair proves that they are
  // unique.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST(WorkspaceSettings, AMissingKeyReadsTheDefaultOrMakesTheRecordUnreadable) {
  // Every field starts away from its default, so one falling back to the default is visible, and
  // so is one that wrongly resets along with it.
  const WorkspaceSettings chosen = settingsWithEveryOneChanged();
  const json full = settingsJson(chosen);
  forEachSettingField([&](const auto& field) {
    const std::string key(field.key);
    // Two forms of absence are tried for each field: a key present with a null value, and a key
    // removed altogether. The string is only a marker that selects the second form.
    for (const json& absent : {json(), json("erased")}) {
      json value = full;
      if (absent.is_null()) {
        value[key] = nullptr;
      } else {
        value.erase(key);
      }
      if (field.whenMissing == WhenKeyMissing::recordIsUnreadable) {
        EXPECT_THROW(settingsFrom(value), RecordDecodeError) << key;
        // Moves on to the other form of absence; there is no settings object to compare once the
        // read has thrown.
        continue;
      }
      WorkspaceSettings expected = chosen;
      // Only the field under test returns to its default; the others must keep their changed
      // values.
      expected.*(field.member) = WorkspaceSettings{}.*(field.member);
      EXPECT_EQ(settingsFrom(value), expected) << key;
    }
  });
}

TEST(WorkspaceSettings, ATextNamingNoCaseReadsAsTheDefaultAndIsWrittenBackAsRead) {
  json value = settingsJson(WorkspaceSettings{});
  // None of these three texts names a case. The third belongs to a required key, which shows that
  // an unknown text is accepted there and only a missing one is refused.
  value["reconstructionMode"] = "hybrid";
  value["orvaneImageResolutionLimit"] = "4k";
  value["sfmBackend"] = "metal";
  const WorkspaceSettings read = settingsFrom(value);
  EXPECT_EQ(read.reconstructionMode.value, ReconstructionMode::local);
  EXPECT_EQ(read.orvaneImageResolutionLimit.value, OrvaneImageResolutionLimit::standard1920);
  EXPECT_EQ(read.sfmBackend.value, SfMBackend::colmap);
  // Compares the whole object, so the three texts must come back unchanged and the other keys must
  // not move.
  EXPECT_EQ(settingsJson(read), value);
  // Clamped, the texts go and the cases stand.
  EXPECT_EQ(clampedWorkspaceSettings(read), WorkspaceSettings{});
  // A case assigned later is what is written.
  WorkspaceSettings changed = read;
  // The case converts to a new TextChoice with an empty text, and that replaces the old one whole.
  // Were "hybrid" left behind, the writer would prefer it to the case.
  changed.reconstructionMode = ReconstructionMode::cloud;
  EXPECT_EQ(settingsJson(changed).at("reconstructionMode"), "cloud");
}

TEST(WorkspaceSettings, ClampHoldsEverySettingToWhatTheAppCanRun) {
  // Both functions edit a default-constructed object: change makes the input, expect makes the
  // result. An empty expect therefore means that the clamp must give back the defaults.
  struct Case {
    const char* what;
    void (*change)(WorkspaceSettings&);
    void (*expect)(WorkspaceSettings&);
  };
  // Out-of-range counts move to the nearest limit, as 31 candidates become 30, while numbers that
  // name no case go to the default, as 10 views become 16. The entries with a valid value (768, 8
  // views, a cap of 90) show that the clamp does not reset what is allowed.
  const Case cases[] = {
      {"no 360 view size",
       [](WorkspaceSettings& s) { s.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit{0}; },
       [](WorkspaceSettings&) {}},
      {"768 is a case",
       [](WorkspaceSettings& s) { s.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::balanced768; },
       [](WorkspaceSettings& s) { s.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::balanced768; }},
      {"frame size 777",
       [](WorkspaceSettings& s) { s.standardVideoFrameResolutionLimit = StandardVideoFrameResolutionLimit{777}; },
       [](WorkspaceSettings&) {}},
      {"6 frames a second",
       [](WorkspaceSettings& s) { s.standardVideoFramesPerSecond = StandardVideoFramesPerSecond{6}; },
       [](WorkspaceSettings&) {}},
      {"10 views", [](WorkspaceSettings& s) { s.sphericalPoseCount = SphericalPoseCount{10}; },
       [](WorkspaceSettings&) {}},
      {"8 views", [](WorkspaceSettings& s) { s.sphericalPoseCount = SphericalPoseCount::eight; },
       [](WorkspaceSettings& s) { s.sphericalPoseCount = SphericalPoseCount::eight; }},
      {"no 360 rate", [](WorkspaceSettings& s) { s.sphericalFramesPerSecond = SphericalFramesPerSecond{0}; },
       [](WorkspaceSettings&) {}},
      {"overlap 5",
       [](WorkspaceSettings& s) { s.sphericalSequentialMatchingOverlap = SphericalSequentialMatchingOverlap{5}; },
       [](WorkspaceSettings&) {}},
      {"negative cap", [](WorkspaceSettings& s) { s.superUserVideoDurationLimitSeconds = -3; },
       [](WorkspaceSettings&) {}},
      {"cap kept", [](WorkspaceSettings& s) { s.superUserVideoDurationLimitSeconds = 90; },
       [](WorkspaceSettings& s) { s.superUserVideoDurationLimitSeconds = 90; }},
      {"2 candidates", [](WorkspaceSettings& s) { s.sharpnessCandidateCount = 2; },
       [](WorkspaceSettings& s) { s.sharpnessCandidateCount = 5; }},
      {"31 candidates", [](WorkspaceSettings& s) { s.sharpnessCandidateCount = 31; },
       [](WorkspaceSettings& s) { s.sharpnessCandidateCount = 30; }},
      {"999 steps", [](WorkspaceSettings& s) { s.splatTrainingSteps = 999; },
       [](WorkspaceSettings& s) { s.splatTrainingSteps = 1000; }},
      {"30001 steps", [](WorkspaceSettings& s) { s.splatTrainingSteps = 30001; },
       [](WorkspaceSettings& s) { s.splatTrainingSteps = 30000; }},
      {"5 splats", [](WorkspaceSettings& s) { s.splatMaxSplats = 5; },
       [](WorkspaceSettings& s) { s.splatMaxSplats = 50000; }},
      {"too many splats", [](WorkspaceSettings& s) { s.splatMaxSplats = 50000001; },
       [](WorkspaceSettings& s) { s.splatMaxSplats = 50000000; }},
  };
  for (const Case& c : cases) {
    WorkspaceSettings given;
    c.change(given);
    WorkspaceSettings expected;
    c.expect(expected);
    // Compares every member, so a rule that also disturbs another setting fails under the name of
    // its case.
    EXPECT_EQ(clampedWorkspaceSettings(given), expected) << c.what;
  }
}

}  // namespace
}  // namespace nimbrel::records
