// Creating and opening workspaces, the reaction to every new workspace folder, and the
// workspace record written back whenever a setting or the input changes.
#include <system_error>
#include <tuple>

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

bool NimbrelStudioModel::createWorkspace(const std::string& typedName) {
  if (refuseSelectionChangeWhileBusy("workspace")) return false;
  try {
    // The name is checked before anything is created on disk, so a refused name leaves no folder
    // behind.
    std::string name = records::validatedWorkspaceName(typedName);
    fs::path root = records::standardizedPath(
        records::ensureWorkspaceRoot(configuration_.workspaceRootFolderName, services_.documentsFolder));
    std::error_code error;
    if (!fs::is_directory(root, error)) throw records::WorkspaceSelectionError::notFolder(root);
    std::string folderName = name + configuration_.workspaceFolderSuffix;
    fs::path folder = root / folderName;
    // create_directory does not throw when the folder is already there, so this check is what
    // keeps a second workspace from taking over an existing one.
    if (base::existsWithoutFollowingLinks(folder)) {
      throw records::WorkspaceSelectionError::workspaceAlreadyExists(folderName);
    }
    fs::create_directory(folder);
    // Written directly and not through the saver: the record must be in the folder before
    // setOutputFolder makes the model look at it.
    records::writeWorkspaceMetadata(defaultWorkspaceMetadata(name, std::nullopt), folder);
    setWorkspaceName(name);
    setOutputFolder(folder);
    return true;
  } catch (const fs::filesystem_error& error) {
    // This handler has to precede the general one, as filesystem_error derives from
    // std::exception. It shows the system's reason without the paths that what() may add.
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
    // Checking before any state changes means a refused folder leaves the current workspace open.
    checkWorkspaceFolder(chosen, configuration_.workspaceRootFolderName,
                         configuration_.appDisplayName, services_.documentsFolder);
  } catch (const std::exception& error) {
    showError(error.what());
    return false;
  }
  // Set before the folder changes, so that updateWorkspaceAccess finds the matching path and turns
  // it into the active one.
  pendingWorkspaceAccess_ = chosen;
  setOutputFolder(chosen);
  return true;
}

// Brings the model to the same empty state as outputFolderDidChange does for no folder, then shows
// the message. The flag marks the folder change as one made while another selection is being
// handled.
void NimbrelStudioModel::closeWorkspaceAfterFailure(const std::string& message) {
  isResolvingWorkspaceSelection_ = true;
  setOutputFolder(std::nullopt);
  isResolvingWorkspaceSelection_ = false;
  activeWorkspaceAccess_.reset();
  pendingWorkspaceAccess_.reset();
  setWorkspaceName("");
  setInputPath(std::nullopt);
  resetWorkspaceState("Choose a workspace to begin.");
  showError(message);
}

// Loads the state that belongs to the new folder: none, a folder without a record, or a folder
// with one. The body is a lambda so that each early return still lowers the applying flag and
// refreshes the state at the end.
void NimbrelStudioModel::outputFolderDidChange() {
  // Work started for the previous input must not go on for a workspace it does not belong to.
  if (inputAnalysisTask_) inputAnalysisTask_->cancel();
  if (inputDurationTask_) inputDurationTask_->cancel();
  missingInputMessage_.reset();
  isApplyingWorkspaceMetadata_ = true;
  [&] {
    if (!state_.outputFolder) {
      activeWorkspaceAccess_.reset();
      pendingWorkspaceAccess_.reset();
      setWorkspaceName("");
      setInputPath(std::nullopt);
      resetWorkspaceState("Choose a workspace to begin.");
      return;
    }
    const fs::path folder = *state_.outputFolder;
    updateWorkspaceAccess(folder);
    fs::path workspace;
    try {
      workspace = checkWorkspaceFolder(folder, configuration_.workspaceRootFolderName,
                                       configuration_.appDisplayName, services_.documentsFolder);
    } catch (const std::exception& error) {
      closeWorkspaceAfterFailure(error.what());
      return;
    }
    // Compares the text, which is stricter than comparing paths: "/ws//A" and "/ws/A" are equal as
    // paths but differ as strings, and the standard form is the one to keep.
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
      setInputPath(std::nullopt);
      applyDefaultWorkspaceSettings();
      // Name and settings come first because the save reads both from the model's state.
      saveWorkspaceMetadata(std::nullopt);
      // The record is what makes the folder a workspace: it is there before anyone looks.
      waitUntilWorkspaceRecordWritten();
      resetWorkspaceState("Choose an input for this workspace.");
      addRecentWorkspace(workspace, state_.workspaceName);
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
      // The error_code form returns false instead of throwing, so an input that cannot be examined
      // counts as missing.
      if (!input.empty() && fs::exists(input, error)) storedInput = input;
    }
    if (storedInput) {
      setInputPath(storedInput);
    } else {
      setInputPath(std::nullopt);
      // Just the model's input is cleared; the record on disk still names the stored path.
      if (record.inputPath) missingInputMessage_ = "Workspace input is missing. Choose an input.";
      resetWorkspaceState(missingInputMessage_.value_or("Choose an input for this workspace."));
    }
    addRecentWorkspace(workspace, record.workspaceName);
  }();
  isApplyingWorkspaceMetadata_ = false;
  refreshWorkspaceState();
}

// Moves the access on to `folder`. If it is active already, a pending one is dropped; if it is the
// pending one, that becomes active; otherwise the folder itself becomes active and a pending path
// for another folder stays.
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
  applyWorkspaceSettings(records::workspaceSettingsToApply(m));
}

void NimbrelStudioModel::applyDefaultWorkspaceSettings() {
  applyWorkspaceSettings(records::WorkspaceSettings{});
}

// Sends each setting in the field table through setWorkspaceSetting, in the table's order, instead
// of replacing the whole struct. A setting that is not in the table would therefore not be loaded.
void NimbrelStudioModel::applyWorkspaceSettings(const records::WorkspaceSettings& settings) {
  records::WorkspaceSettings applied = settings;
  // Only COLMAP has a runner here, and masks always go to COLMAP, whatever a record holds.
  applied.sfmBackend = SfMBackend::colmap;
  applied.maskInSfM = true;
  // A choice goes in by its case: the model holds no text that names none.
  std::apply(
      [&](const auto&... field) {
        (setWorkspaceSetting(field.member, records::settingValue(applied.*(field.member))), ...);
      },
      records::workspaceSettingFields);
  // Runs after the loop over the fields, when the loaded reconstruction mode is in place.
  fallBackToLocalReconstructionIfNeeded();
}

// Takes no settings from the model's state, because createWorkspace calls it while the previous
// workspace's settings are still loaded.
WorkspaceMetadata NimbrelStudioModel::defaultWorkspaceMetadata(
    const std::string& name, const std::optional<Path>& input) const {
  WorkspaceMetadata m;
  m.schemaVersion = records::currentWorkspaceSchemaVersion;
  m.updatedAt = records::iso8601UTC(services_.nowSeconds());
  m.workspaceName = name;
  if (input) m.inputPath = records::standardizedPath(*input).string();
  m.settings = records::WorkspaceSettings{};
  return m;
}

// Takes a full copy of the current state on the calling thread and hands it to the saver. Later
// changes, even of the open folder, do not alter a save already asked for. Without an open
// workspace it does nothing, and without an input the record names none.
void NimbrelStudioModel::saveWorkspaceMetadata(const std::optional<Path>& input) {
  if (!state_.outputFolder) return;
  WorkspaceMetadata m;
  m.schemaVersion = records::currentWorkspaceSchemaVersion;
  m.updatedAt = records::iso8601UTC(services_.nowSeconds());
  m.workspaceName = state_.workspaceName.empty() ? records::lastPathComponent(*state_.outputFolder) : state_.workspaceName;
  if (input) m.inputPath = records::standardizedPath(*input).string();
  // The limits are applied to the saved copy; the model's own settings are not touched here.
  m.settings = records::clampedWorkspaceSettings(state_.settings);
  recordSaver_->save(std::move(m), *state_.outputFolder);
}

std::string NimbrelStudioModel::workspaceMetadataReadErrorMessage(const std::exception& error) {
  if (auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) {
    // Compared as a portable condition, so the platform's own error number for a denied access
    // matches.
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
