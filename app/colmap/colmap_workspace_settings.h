// The runner settings a workspace's settings ask for, written once for every caller that starts
// the structure-from-motion steps from a workspace (the command-line tool, the app's model).
#pragma once

#include <filesystem>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/workspace_settings.h"

namespace nimbrel::colmap {

// The workspace's choices over the runner's defaults. A number the settings hold that names no
// case (0 in records that never chose, or anything a newer or damaged record wrote) keeps the
// runner's own default for that setting, which is not always a new workspace's: the runner
// alone cuts 8 views from a 360 frame and overlaps 6, a new workspace 16 and 4.
ColmapSfMRunnerSettings colmapSettingsFromWorkspace(const records::WorkspaceSettings& workspace,
                                                    const std::filesystem::path& inputPath,
                                                    const std::filesystem::path& outputFolder,
                                                    const std::filesystem::path& colmapPath);

}  // namespace nimbrel::colmap
