// The removal of intermediate folders of a preparation output folder that staged copies replace
// (files are placed with base::linkOrCopyItem).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace nimbrel::inputprep {

// Removes those candidates that lie inside `outputFolder` (never the folder itself), are not
// kept, and are named "images" or "masks" or begin with "images-" or "masks-". Never fails:
// removal errors are dropped.
void removeSupersededPreparedFolders(
    const std::vector<std::optional<std::filesystem::path>>& candidates,
    const std::filesystem::path& outputFolder,
    const std::vector<std::optional<std::filesystem::path>>& keptFolders);

}  // namespace nimbrel::inputprep
