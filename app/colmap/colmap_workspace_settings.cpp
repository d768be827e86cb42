/*
 * Starts from default-built runner settings and lays a workspace's choices over them. Paths and
 * flags are copied as they are, while the four numeric 360 choices first pass a check of their raw
 * value. Fields that are not assigned here keep the runner's defaults.
 */
#include "app/colmap/colmap_workspace_settings.h"

#include "app/records/preparation_settings.h"
#include "app/records/sfm_settings.h"

namespace nimbrel::colmap {

ColmapSfMRunnerSettings colmapSettingsFromWorkspace(const records::WorkspaceSettings& workspace,
                                                    const std::filesystem::path& inputPath,
                                                    const std::filesystem::path& outputFolder,
                                                    const std::filesystem::path& colmapPath) {
  ColmapSfMRunnerSettings settings;
  settings.inputPath = inputPath;
  settings.outputFolder = outputFolder;
  settings.colmapPath = colmapPath;
  settings.useGlobalMapping = workspace.useGlobalMapping;
  settings.useExhaustiveMatching = workspace.useExhaustiveMatching;
  settings.useHighFeatureSensitivity = workspace.useHighFeatureSensitivity;
  settings.maskPeopleIn360 = workspace.maskPeopleIn360;
  settings.maskBottomIn360 = workspace.maskBottomIn360;
  settings.maskBackgroundInFlatInput = workspace.maskBackgroundInFlatInput;
  settings.superUserModeEnabled = workspace.superUserModeEnabled;
  settings.maskInSfMEnabled = workspace.maskInSfM;
  settings.sphericalColmapMaxEnabled = workspace.sphericalColmapMaxEnabled;
  // The record's enum can hold a number that none of its cases names, so each choice goes down to
  // its raw number and back through a FromRaw function. A raw 0, for one, gives no value, so the
  // branch is skipped and the default stays; a direct assignment would hand the unnamed number to
  // the runner.
  if (auto v = records::preparedSphericalResolutionLimitFromRaw(
          records::rawValue(workspace.preparedSphericalResolutionLimit))) {
    settings.preparedSphericalResolutionLimit = *v;
  }
  if (auto v = records::sphericalPoseCountFromRaw(
          records::rawValue(workspace.sphericalPoseCount))) {
    settings.sphericalPoseCount = *v;
  }
  if (auto v = records::sphericalFramesPerSecondFromRaw(
          records::rawValue(workspace.sphericalFramesPerSecond))) {
    settings.sphericalFramesPerSecond = *v;
  }
  if (auto v = records::sphericalSequentialMatchingOverlapFromRaw(
          records::rawValue(workspace.sphericalSequentialMatchingOverlap))) {
    settings.sphericalSequentialMatchingOverlap = *v;
  }
  return settings;
}

}  // namespace nimbrel::colmap
