/*
 * Checks the step from workspace settings to runner settings without starting a runner. The flag
 * test walks one table of member pointers, setting one flag at a time and reading them all back.
 * The other test gives the numeric choices named cases first, then raw numbers that name none, and
 * compares the latter with default-built settings.
 */
#include "app/colmap/colmap_workspace_settings.h"

#include <gtest/gtest.h>

namespace nimbrel::colmap {
namespace {

using records::PreparedSphericalResolutionLimit;
using records::SphericalFramesPerSecond;
using records::SphericalPoseCount;
using records::SphericalSequentialMatchingOverlap;

// Nine flags give nine rounds of nine checks, 81 in all. If maskBottomIn360 were copied from
// maskPeopleIn360, the people round would read bottom as true and fail. A new flag is covered only
// once it has a row in the table.
TEST(ColmapWorkspaceSettings, EveryFlagComesFromTheRecord) {
  // Each flag set alone, so a flag copied from the wrong field shows.
  struct Case {
    const char* name;
    // The record's field and the runner's setting are paired by hand because their names can
    // differ, as maskInSfM and maskInSfMEnabled do.
    bool records::WorkspaceSettings::*field;
    bool ColmapSfMRunnerSettings::*setting;
  };
  const Case cases[] = {
      {"global mapping", &records::WorkspaceSettings::useGlobalMapping,
       &ColmapSfMRunnerSettings::useGlobalMapping},
      {"exhaustive", &records::WorkspaceSettings::useExhaustiveMatching,
       &ColmapSfMRunnerSettings::useExhaustiveMatching},
      {"sensitivity", &records::WorkspaceSettings::useHighFeatureSensitivity,
       &ColmapSfMRunnerSettings::useHighFeatureSensitivity},
      {"people", &records::WorkspaceSettings::maskPeopleIn360,
       &ColmapSfMRunnerSettings::maskPeopleIn360},
      {"bottom", &records::WorkspaceSettings::maskBottomIn360,
       &ColmapSfMRunnerSettings::maskBottomIn360},
      {"background", &records::WorkspaceSettings::maskBackgroundInFlatInput,
       &ColmapSfMRunnerSettings::maskBackgroundInFlatInput},
      {"yolo", &records::WorkspaceSettings::superUserModeEnabled,
       &ColmapSfMRunnerSettings::superUserModeEnabled},
      {"mask in SfM", &records::WorkspaceSettings::maskInSfM,
       &ColmapSfMRunnerSettings::maskInSfMEnabled},
      {"360 max", &records::WorkspaceSettings::sphericalColmapMaxEnabled,
       &ColmapSfMRunnerSettings::sphericalColmapMaxEnabled},
  };
  for (const Case& c : cases) {
    records::WorkspaceSettings workspace;
    // Clears every listed flag first, since one that is true in a new record would otherwise read
    // true in another flag's round.
    for (const Case& other : cases) workspace.*(other.field) = false;
    workspace.*(c.field) = true;
    const auto settings = colmapSettingsFromWorkspace(workspace, "/in", "/ws/SFM", "/bin/colmap");
    for (const Case& other : cases) {
      // Both references point into the same array, so equal addresses mean the same row: true is
      // expected there and false in the other eight.
      EXPECT_EQ(settings.*(other.setting), &other == &c) << c.name << " set, " << other.name << " read";
    }
  }
}

TEST(ColmapWorkspaceSettings, ChosenCasesAreTakenAndUnknownRawValuesKeepTheRunnerDefaults) {
  records::WorkspaceSettings workspace;
  workspace.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::full1600;
  // Sixteen views here and an overlap of eight below differ from the runner's own 8 and 6, so a
  // choice that was not copied would show.
  workspace.sphericalPoseCount = SphericalPoseCount::sixteen;
  workspace.sphericalFramesPerSecond = SphericalFramesPerSecond::four;
  workspace.sphericalSequentialMatchingOverlap = SphericalSequentialMatchingOverlap::eight;
  auto settings = colmapSettingsFromWorkspace(workspace, "/in/clip.mp4", "/ws/SFM", "/bin/colmap");
  EXPECT_EQ(settings.inputPath, "/in/clip.mp4");
  EXPECT_EQ(settings.outputFolder, "/ws/SFM");
  EXPECT_EQ(settings.colmapPath, "/bin/colmap");
  EXPECT_FALSE(settings.preparedInputOverride);
  EXPECT_EQ(settings.preparedSphericalResolutionLimit, PreparedSphericalResolutionLimit::full1600);
  EXPECT_EQ(settings.sphericalPoseCount, SphericalPoseCount::sixteen);
  EXPECT_EQ(settings.sphericalFramesPerSecond, SphericalFramesPerSecond::four);
  EXPECT_EQ(settings.sphericalSequentialMatchingOverlap, SphericalSequentialMatchingOverlap::eight);

  // Records that never chose hold 0 for the 360 choices: the runner's defaults stand.
  const ColmapSfMRunnerSettings defaults;
  // Each number goes into all four enums, so it must name no case in any of them.
  for (std::int64_t raw : {0, 5, -1024, 1025}) {
    workspace.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit{raw};
    workspace.sphericalPoseCount = SphericalPoseCount{raw};
    workspace.sphericalFramesPerSecond = SphericalFramesPerSecond{raw};
    workspace.sphericalSequentialMatchingOverlap = SphericalSequentialMatchingOverlap{raw};
    settings = colmapSettingsFromWorkspace(workspace, "/in", "/ws/SFM", "/bin/colmap");
    EXPECT_EQ(settings.preparedSphericalResolutionLimit, defaults.preparedSphericalResolutionLimit) << raw;
    EXPECT_EQ(settings.sphericalPoseCount, defaults.sphericalPoseCount) << raw;
    EXPECT_EQ(settings.sphericalFramesPerSecond, defaults.sphericalFramesPerSecond) << raw;
    EXPECT_EQ(settings.sphericalSequentialMatchingOverlap, defaults.sphericalSequentialMatchingOverlap)
        << raw;
  }
  // What the record does not hold stays at the runner's defaults.
  EXPECT_EQ(settings.videoInputMode, defaults.videoInputMode);
  EXPECT_EQ(settings.superUserMaximumVideoDurationSeconds, defaults.superUserMaximumVideoDurationSeconds);
}

}  // namespace
}  // namespace nimbrel::colmap
