#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/colmap/colmap_locator.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/workspace_paths.h"
#include "app/records/record_files.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

namespace {

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Where the viewer's log files go: beside the log of the COLMAP runs that made the model, when
// the record names a folder of this workspace; else the workspace's SFM folder, where its other
// COLMAP runs log too.
fs::path viewerLogFolder(const std::optional<records::SFMFeatureMetadata>& features,
                         const std::optional<fs::path>& outputFolder, const fs::path& sparse) {
  if (!outputFolder) return sparse.parent_path();
  if (features && !features->workFolder.empty() && isFolder(features->workFolder) &&
      isPathInside(canonicalPath(features->workFolder), canonicalPath(*outputFolder))) {
    return features->workFolder;
  }
  return *outputFolder / records::sfmFolderName;
}

}  // namespace

void NimbrelStudioModel::openSparseModelInColmapGUI() {
  if (!state_.colmapExecutablePath) {
    showError("COLMAP not found.");
    return;
  }
  if (!state_.summary) {
    showError("Run SFM before opening the COLMAP viewer.");
    return;
  }
  const fs::path sparse = state_.summary->sparseFolder;
  const fs::path images = state_.summary->imageFolder;
  if (!isFolder(sparse)) {
    showError("Sparse model folder no longer exists.");
    return;
  }
  if (!isFolder(images)) {
    showError("SFM image folder no longer exists.");
    return;
  }
  std::optional<fs::path> database;
  if (state_.sfmMatchingMetadata) {
    database = fs::path(state_.sfmMatchingMetadata->databasePath);
  } else if (state_.sfmFeatureMetadata) {
    database = fs::path(state_.sfmFeatureMetadata->databasePath);
  }
  std::vector<std::string> arguments{"gui", "--import_path", sparse.string(), "--image_path",
                                     images.string()};
  std::error_code error;
  // The database path comes from a record on disk: only a file of this workspace is handed on,
  // judged with links resolved so a link inside cannot point COLMAP outside.
  if (database && fs::is_regular_file(*database, error) && state_.outputFolder &&
      isPathInside(canonicalPath(*database), canonicalPath(*state_.outputFolder))) {
    arguments.emplace_back("--database_path");
    arguments.push_back(database->string());
  }
  if (std::optional<std::string> failure =
          services_.launchColmapViewer(
              *state_.colmapExecutablePath, arguments,
              viewerLogFolder(state_.sfmFeatureMetadata, state_.outputFolder, sparse))) {
    showError("Could not open COLMAP GUI: " + *failure);
  }
}

void NimbrelStudioModel::refreshColmapExecutableIfIdle() {
  if (isAnyWorkspaceTaskRunning() || quitting_.isCancelled()) return;
  if (colmapRefreshTask_) colmapRefreshTask_->cancel();
  auto run = std::make_shared<TaskHandle>();
  colmapRefreshTask_ = run;
  tasks::Job job{.name = "COLMAP probe", .cancel = run->token()};
  job.work = [mailbox = mailbox_, locate = services_.locateColmap,
              probe = services_.probeColmapCapabilities, run, this] {
    // A newer refresh or the quit raises the token: the COLMAP being asked is ended.
    std::optional<fs::path> found = locate(run->token());
    std::optional<colmap::ColmapCapabilities> capabilities;
    if (found && probe) capabilities = probe(*found, run->token());
    mailbox->post([this, run, found, capabilities] {
      // A newer refresh replaced this one: its answer is the one to publish.
      if (run->isCancelled() || colmapRefreshTask_ != run) return;
      if (found != state_.colmapExecutablePath) setColmapExecutablePath(found);
      if (capabilities != state_.colmapCapabilities) setColmapCapabilities(capabilities);
      colmapRefreshTask_.reset();
    });
  };
  services_.runInBackground(std::move(job));
}

void NimbrelStudioModel::setColmapCapabilities(std::optional<colmap::ColmapCapabilities> value) {
  state_.colmapCapabilities = std::move(value);
  publish(&NimbrelStudioModel::colmapCapabilitiesChanged, StateSlice::colmap);
}

}  // namespace nimbrel::model
