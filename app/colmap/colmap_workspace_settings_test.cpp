#include "app/colmap/colmap_workspace_settings.h"

#include <gtest/gtest.h>

namespace nimbrel::colmap {
namespace {

using records::PreparedSphericalResolutionLimit;
using records::SphericalFramesPerSecond;
using records::SphericalPoseCount;
using records::SphericalSequentialMatchingOverlap;

TEST(ColmapWorkspaceSettings, EveryFlagComesFromTheRecord) {
  // Each flag set alone, so a flag copied from the wrong field shows.
  struct Case {
    const char* name;
    bool records::WorkspaceMetadata::*field;
    bool ColmapSfMRunnerSettings::*setting;
  };
  const Case cases[] = {
      {"global mapping", &records::WorkspaceMetadata::useGlobalMapping,
       &ColmapSfMRunnerSettings::useGlobalMapping},
      {"exhaustive", &records::WorkspaceMetadata::useExhaustiveMatching,
       &ColmapSfMRunnerSettings::useExhaustiveMatching},
      {"sensitivity", &records::WorkspaceMetadata::useHighFeatureSensitivity,
       &ColmapSfMRunnerSettings::useHighFeatureSensitivity},
      {"people", &records::WorkspaceMetadata::maskPeopleIn360,
       &ColmapSfMRunnerSettings::maskPeopleIn360},
      {"bottom", &records::WorkspaceMetadata::maskBottomIn360,
       &ColmapSfMRunnerSettings::maskBottomIn360},
      {"background", &records::WorkspaceMetadata::maskBackgroundInFlatInput,
       &ColmapSfMRunnerSettings::maskBackgroundInFlatInput},
      {"yolo", &records::WorkspaceMetadata::yoloModeEnabled,
       &ColmapSfMRunnerSettings::yoloModeEnabled},
      {"mask in SfM", &records::WorkspaceMetadata::maskInSfM,
       &ColmapSfMRunnerSettings::maskInSfMEnabled},
      {"360 max", &records::WorkspaceMetadata::sphericalColmapMaxEnabled,
       &ColmapSfMRunnerSettings::sphericalColmapMaxEnabled},
  };
  for (const Case& c : cases) {
    records::WorkspaceMetadata workspace;
    for (const Case& other : cases) workspace.*(other.field) = false;
    workspace.*(c.field) = true;
    const auto settings = colmapSettingsFromWorkspace(workspace, "/in", "/ws/SFM", "/bin/colmap");
    for (const Case& other : cases) {
      EXPECT_EQ(settings.*(other.setting), &other == &c) << c.name << " set, " << other.name << " read";
    }
  }
}

TEST(ColmapWorkspaceSettings, ChosenCasesAreTakenAndUnknownRawValuesKeepTheRunnerDefaults) {
  records::WorkspaceMetadata workspace;
  workspace.preparedSphericalResolutionLimit = 1600;
  workspace.sphericalPoseCount = 16;
  workspace.sphericalFramesPerSecond = 4;
  workspace.sphericalSequentialMatchingOverlap = 8;
  auto settings = colmapSettingsFromWorkspace(workspace, "/in/clip.mp4", "/ws/SFM", "/bin/colmap");
  EXPECT_EQ(settings.inputURL, "/in/clip.mp4");
  EXPECT_EQ(settings.outputFolder, "/ws/SFM");
  EXPECT_EQ(settings.colmapURL, "/bin/colmap");
  EXPECT_FALSE(settings.preparedInputOverride);
  EXPECT_EQ(settings.preparedSphericalResolutionLimit, PreparedSphericalResolutionLimit::full1600);
  EXPECT_EQ(settings.sphericalPoseCount, SphericalPoseCount::sixteen);
  EXPECT_EQ(settings.sphericalFramesPerSecond, SphericalFramesPerSecond::four);
  EXPECT_EQ(settings.sphericalSequentialMatchingOverlap, SphericalSequentialMatchingOverlap::eight);

  // A new record leaves the three 360 choices at 0: the runner's defaults stand.
  const ColmapSfMRunnerSettings defaults;
  for (std::int64_t raw : {0, 5, -1024, 1025}) {
    workspace.preparedSphericalResolutionLimit = raw;
    workspace.sphericalPoseCount = raw;
    workspace.sphericalFramesPerSecond = raw;
    workspace.sphericalSequentialMatchingOverlap = raw;
    settings = colmapSettingsFromWorkspace(workspace, "/in", "/ws/SFM", "/bin/colmap");
    EXPECT_EQ(settings.preparedSphericalResolutionLimit, defaults.preparedSphericalResolutionLimit) << raw;
    EXPECT_EQ(settings.sphericalPoseCount, defaults.sphericalPoseCount) << raw;
    EXPECT_EQ(settings.sphericalFramesPerSecond, defaults.sphericalFramesPerSecond) << raw;
    EXPECT_EQ(settings.sphericalSequentialMatchingOverlap, defaults.sphericalSequentialMatchingOverlap)
        << raw;
  }
  // What the record does not hold stays at the runner's defaults.
  EXPECT_EQ(settings.videoInputMode, defaults.videoInputMode);
  EXPECT_EQ(settings.yoloMaximumVideoDurationSeconds, defaults.yoloMaximumVideoDurationSeconds);
}

}  // namespace
}  // namespace nimbrel::colmap
