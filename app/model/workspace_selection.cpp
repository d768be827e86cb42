// Creating and opening workspaces, the reaction to every new workspace folder, and the
// workspace record written back whenever a setting or the input changes.
#include <algorithm>
#include <system_error>

#include "app/base/file_system.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/workspace_paths.h"
#include "app/records/file_paths.h"
#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/workspace_root.h"

namespace nimbrel::model {

namespace fs = std::filesystem;
using records::WorkspaceMetadata;

namespace {

std::int64_t clampedTrainingSteps(std::int64_t steps) {
  return std::clamp<std::int64_t>(steps, 1000, 30000);
}

}  // namespace

bool NimbrelStudioModel::isURL(const Path& url, const Path& inside) {
  return isURLInside(url, inside);
}

bool NimbrelStudioModel::createWorkspace(const std::string& typedName) {
  if (refuseSelectionChangeWhileBusy("workspace")) return false;
  try {
    std::string name = records::validatedWorkspaceName(typedName);
    fs::path root = records::standardizedPath(
        records::ensureWorkspaceRoot(configuration_.workspaceRootFolderName, services_.documentsFolder));
    std::error_code error;
    if (!fs::is_directory(root, error)) throw records::WorkspaceSelectionError::notFolder(root);
    std::string folderName = name + configuration_.workspaceFolderSuffix;
    fs::path folder = root / folderName;
    if (base::existsWithoutFollowingLinks(folder)) {
      throw records::WorkspaceSelectionError::workspaceAlreadyExists(folderName);
    }
    fs::create_directory(folder);
    records::writeWorkspaceMetadata(defaultWorkspaceMetadata(name, std::nullopt), folder);
    setWorkspaceName(name);
    setOutputFolder(folder);
    return true;
  } catch (const fs::filesystem_error& error) {
    showError(error.code().message());
  } catch (const std::exception& error) {
    showError(error.what());
  }
  return false;
}

bool NimbrelStudioModel::openWorkspace(const Path& folder) {
  if (refuseSelectionChangeWhileBusy("workspace")) return false;
  fs::path chosen = records::standardizedPath(folder);
  try {
    checkWorkspaceFolder(chosen, configuration_.workspaceRootFolderName,
                         configuration_.appDisplayName, services_.documentsFolder);
  } catch (const std::exception& error) {
    showError(error.what());
    return false;
  }
  pendingWorkspaceAccess_ = chosen;
  setOutputFolder(chosen);
  return true;
}

void NimbrelStudioModel::closeWorkspaceAfterFailure(const std::string& message) {
  isResolvingWorkspaceSelection_ = true;
  setOutputFolder(std::nullopt);
  isResolvingWorkspaceSelection_ = false;
  activeWorkspaceAccess_.reset();
  pendingWorkspaceAccess_.reset();
  setWorkspaceName("");
  setInputURL(std::nullopt);
  resetWorkspaceState("Choose a workspace to begin.");
  showError(message);
}

void NimbrelStudioModel::outputFolderDidChange() {
  if (inputAnalysisTask_) inputAnalysisTask_->cancel();
  if (inputDurationTask_) inputDurationTask_->cancel();
  missingInputMessage_.reset();
  isApplyingWorkspaceMetadata_ = true;
  [&] {
    if (!outputFolder_) {
      activeWorkspaceAccess_.reset();
      pendingWorkspaceAccess_.reset();
      setWorkspaceName("");
      setInputURL(std::nullopt);
      resetWorkspaceState("Choose a workspace to begin.");
      return;
    }
    const fs::path folder = *outputFolder_;
    updateWorkspaceAccess(folder);
    fs::path workspace;
    try {
      workspace = checkWorkspaceFolder(folder, configuration_.workspaceRootFolderName,
                                       configuration_.appDisplayName, services_.documentsFolder);
    } catch (const std::exception& error) {
      closeWorkspaceAfterFailure(error.what());
      return;
    }
    if (folder.string() != workspace.string()) {
      isResolvingWorkspaceSelection_ = true;
      setOutputFolder(workspace);
      isResolvingWorkspaceSelection_ = false;
    }
    // A save of this workspace may still be on its way (it was open a moment ago).
    waitUntilWorkspaceRecordWritten();
    const fs::path recordFile = workspace / records::workspaceMetadataFileName;
    if (!base::existsWithoutFollowingLinks(recordFile)) {
      setWorkspaceName(records::lastPathComponent(workspace));
      setInputURL(std::nullopt);
      applyDefaultWorkspaceSettings();
      saveWorkspaceMetadata(std::nullopt);
      // The record is what makes the folder a workspace: it is there before anyone looks.
      waitUntilWorkspaceRecordWritten();
      resetWorkspaceState("Choose an input for this workspace.");
      addRecentWorkspace(workspace, workspaceName_);
      return;
    }
    WorkspaceMetadata record;
    try {
      record = records::workspaceMetadataFromJson(records::readRecordFile(recordFile));
    } catch (const std::exception& error) {
      // Kept open, the workspace would show the previous workspace's name and settings, and the
      // next change of a setting would save them over the record it could not read.
      closeWorkspaceAfterFailure(workspaceMetadataReadErrorMessage(error));
      return;
    }
    setWorkspaceName(record.workspaceName);
    // The duration of the input chosen before must not fit this workspace's stored cap.
    setInputVideoDurationSeconds(std::nullopt);
    applyWorkspaceMetadata(record);
    std::optional<Path> storedInput;
    if (record.inputPath) {
      std::error_code error;
      fs::path input = *record.inputPath;
      if (!input.empty() && fs::exists(input, error)) storedInput = input;
    }
    if (storedInput) {
      setInputURL(storedInput);
    } else {
      setInputURL(std::nullopt);
      if (record.inputPath) missingInputMessage_ = "Workspace input is missing. Choose an input.";
      resetWorkspaceState(missingInputMessage_.value_or("Choose an input for this workspace."));
    }
    addRecentWorkspace(workspace, record.workspaceName);
  }();
  isApplyingWorkspaceMetadata_ = false;
  refreshWorkspaceState();
}

void NimbrelStudioModel::updateWorkspaceAccess(const Path& folder) {
  fs::path path = records::standardizedPath(folder);
  if (activeWorkspaceAccess_ && *activeWorkspaceAccess_ == path) {
    pendingWorkspaceAccess_.reset();
    return;
  }
  if (pendingWorkspaceAccess_ && *pendingWorkspaceAccess_ == path) {
    activeWorkspaceAccess_ = pendingWorkspaceAccess_;
    pendingWorkspaceAccess_.reset();
    return;
  }
  activeWorkspaceAccess_ = path;
}

void NimbrelStudioModel::applyWorkspaceMetadata(const WorkspaceMetadata& m) {
  using namespace records;
  setSfmBackend(SfMBackend::colmap);
  setMaskInSfM(true);
  setMaskPeopleIn360(m.maskPeopleIn360);
  setMaskBottomIn360(m.maskBottomIn360);
  setMaskBackgroundInFlatInput(m.maskBackgroundInFlatInput);
  // Stored values outside a setting's cases read as its default.
  setPreparedSphericalResolutionLimit(
      preparedSphericalResolutionLimitFromRaw(m.preparedSphericalResolutionLimit)
          .value_or(PreparedSphericalResolutionLimit::detail1024));
  setStandardVideoFrameResolutionLimit(
      standardVideoFrameResolutionLimitFromRaw(m.standardVideoFrameResolutionLimit)
          .value_or(StandardVideoFrameResolutionLimit::full2048));
  setStandardVideoFramesPerSecond(standardVideoFramesPerSecondFromRaw(m.standardVideoFramesPerSecond)
                                      .value_or(StandardVideoFramesPerSecond::four));
  setYoloModeEnabled(m.yoloModeEnabled);
  setYoloVideoDurationLimitSeconds(m.yoloVideoDurationLimitSeconds);
  setSphericalPoseCount(sphericalPoseCountFromRaw(m.sphericalPoseCount).value_or(SphericalPoseCount::sixteen));
  setSphericalFramesPerSecond(sphericalFramesPerSecondFromRaw(m.sphericalFramesPerSecond)
                                  .value_or(SphericalFramesPerSecond::three));
  setSharpnessCandidateCount(m.sharpnessCandidateCount);
  // Records up to schema 5 stored the old default of 15000 steps.
  std::int64_t steps = m.schemaVersion <= 5 && m.splatTrainingSteps == 15000 ? 10000 : m.splatTrainingSteps;
  setSplatTrainingSteps(clampedTrainingSteps(steps));
  setSplatMaxSplats(std::clamp<std::int64_t>(m.splatMaxSplats, trainer::minimumMaxSplats,
                                             trainer::maximumMaxSplats));
  setOrvaneImageResolutionLimit(m.orvaneImageResolutionLimit == "max"
                                    ? trainer::OrvaneImageResolutionLimit::max
                                    : trainer::OrvaneImageResolutionLimit::standard1920);
  setReconstructionMode(m.reconstructionMode == "cloud" ? ReconstructionMode::cloud
                                                        : ReconstructionMode::local);
  setUseGlobalMapping(m.useGlobalMapping);
  setUseExhaustiveMatching(m.useExhaustiveMatching);
  setUseHighFeatureSensitivity(m.useHighFeatureSensitivity);
  setSphericalSequentialMatchingOverlap(
      sphericalSequentialMatchingOverlapFromRaw(m.sphericalSequentialMatchingOverlap)
          .value_or(SphericalSequentialMatchingOverlap::four));
  setSphericalColmapMaxEnabled(m.sphericalColmapMaxEnabled);
  fallBackToLocalReconstructionIfNeeded();
}

void NimbrelStudioModel::applyDefaultWorkspaceSettings() {
  applyWorkspaceMetadata(defaultWorkspaceMetadata("", std::nullopt));
}

WorkspaceMetadata NimbrelStudioModel::defaultWorkspaceMetadata(
    const std::string& name, const std::optional<Path>& input) const {
  WorkspaceMetadata m;
  m.schemaVersion = records::currentWorkspaceSchemaVersion;
  m.updatedAt = records::iso8601UTC(services_.nowSeconds());
  m.workspaceName = name;
  if (input) m.inputPath = records::standardizedPath(*input).string();
  m.sfmBackend = "colmap";
  m.maskInSfM = true;
  m.maskPeopleIn360 = true;
  m.maskBottomIn360 = false;
  m.maskBackgroundInFlatInput = false;
  m.preparedSphericalResolutionLimit = 1024;
  m.standardVideoFrameResolutionLimit = 2048;
  m.standardVideoFramesPerSecond = 4;
  m.yoloModeEnabled = false;
  m.yoloVideoDurationLimitSeconds = 0;
  m.sphericalPoseCount = 16;
  m.sphericalFramesPerSecond = 3;
  m.sharpnessCandidateCount = 25;
  m.splatTrainingSteps = 10000;
  m.splatMaxSplats = 2000000;
  m.orvaneImageResolutionLimit = "1920";
  m.reconstructionMode = "local";
  m.useGlobalMapping = true;
  m.useExhaustiveMatching = false;
  m.useHighFeatureSensitivity = false;
  m.sphericalSequentialMatchingOverlap = 4;
  m.sphericalColmapMaxEnabled = false;
  return m;
}

void NimbrelStudioModel::saveWorkspaceMetadata(const std::optional<Path>& input) {
  if (!outputFolder_) return;
  WorkspaceMetadata m;
  m.schemaVersion = records::currentWorkspaceSchemaVersion;
  m.updatedAt = records::iso8601UTC(services_.nowSeconds());
  m.workspaceName = workspaceName_.empty() ? records::lastPathComponent(*outputFolder_) : workspaceName_;
  if (input) m.inputPath = records::standardizedPath(*input).string();
  m.sfmBackend = std::string(records::rawValue(sfmBackend_));
  m.maskInSfM = maskInSfM_;
  m.maskPeopleIn360 = maskPeopleIn360_;
  m.maskBottomIn360 = maskBottomIn360_;
  m.maskBackgroundInFlatInput = maskBackgroundInFlatInput_;
  m.preparedSphericalResolutionLimit = records::rawValue(preparedSphericalResolutionLimit_);
  m.standardVideoFrameResolutionLimit = records::rawValue(standardVideoFrameResolutionLimit_);
  m.standardVideoFramesPerSecond = records::rawValue(standardVideoFramesPerSecond_);
  m.yoloModeEnabled = yoloModeEnabled_;
  m.yoloVideoDurationLimitSeconds = std::max<std::int64_t>(yoloVideoDurationLimitSeconds_, 0);
  m.sphericalPoseCount = records::rawValue(sphericalPoseCount_);
  m.sphericalFramesPerSecond = records::rawValue(sphericalFramesPerSecond_);
  m.sharpnessCandidateCount = std::clamp<std::int64_t>(sharpnessCandidateCount_, 5, 30);
  m.splatTrainingSteps = clampedTrainingSteps(splatTrainingSteps_);
  m.splatMaxSplats =
      std::clamp<std::int64_t>(splatMaxSplats_, trainer::minimumMaxSplats, trainer::maximumMaxSplats);
  m.orvaneImageResolutionLimit = std::string(trainer::imageResolutionLimitText(orvaneImageResolutionLimit_));
  m.reconstructionMode = std::string(records::rawValue(reconstructionMode_));
  m.useGlobalMapping = useGlobalMapping_;
  m.useExhaustiveMatching = useExhaustiveMatching_;
  m.useHighFeatureSensitivity = useHighFeatureSensitivity_;
  m.sphericalSequentialMatchingOverlap = records::rawValue(sphericalSequentialMatchingOverlap_);
  m.sphericalColmapMaxEnabled = sphericalColmapMaxEnabled_;
  recordSaver_->save(std::move(m), *outputFolder_);
}

std::string NimbrelStudioModel::workspaceMetadataReadErrorMessage(const std::exception& error) {
  if (auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) {
    if (fileError->code() == std::errc::permission_denied) {
      return "Workspace metadata could not be read because the system has not granted Nimbrel "
             "access to this folder. Check the folder's permissions, then reopen the workspace "
             "from the picker.";
    }
    return "Workspace metadata could not be read: " + fileError->code().message();
  }
  return std::string("Workspace metadata could not be read: ") + error.what();
}

}  // namespace nimbrel::model
