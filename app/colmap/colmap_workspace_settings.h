// The runner settings a workspace's record asks for, written once for every caller that starts
// the structure-from-motion steps from a workspace (the command-line tool, the app's model).
#pragma once

#include <filesystem>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/workspace_metadata.h"

namespace nimbrel::colmap {

// The record's choices over the runner's defaults. A raw value the record holds that names no
// case (0 for "not chosen yet", or anything a newer or damaged record wrote) keeps the runner's
// own default for that setting.
ColmapSfMRunnerSettings colmapSettingsFromWorkspace(const records::WorkspaceMetadata& workspace,
                                                    const std::filesystem::path& inputURL,
                                                    const std::filesystem::path& outputFolder,
                                                    const std::filesystem::path& colmapURL);

}  // namespace nimbrel::colmap
