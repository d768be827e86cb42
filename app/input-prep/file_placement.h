// Placing files in a preparation output folder: hard link with a copy as fallback, and the
// removal of intermediate folders that staged copies replace.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace nimbrel::inputprep {

// Makes `destination` a second name of `source`; an error means "could not link".
using HardLinker =
    std::function<std::error_code(const std::filesystem::path& source,
                                  const std::filesystem::path& destination)>;

// The file system's hard link.
std::error_code createHardLink(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// Keeps whatever exists at `destination` (even with other contents); otherwise makes its parent
// folders and a hard link, or a copy when linking fails. Throws std::filesystem::filesystem_error
// when the folders cannot be made or the copy fails; a copy cut short is removed, so no partial
// file is left to be kept by a later run.
void linkOrCopyItem(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const HardLinker& link = createHardLink);

// Removes those candidates that lie inside `outputFolder` (never the folder itself), are not
// kept, and are named "images" or "masks" or begin with "images-" or "masks-". Never fails:
// removal errors are dropped.
void removeSupersededPreparedFolders(
    const std::vector<std::optional<std::filesystem::path>>& candidates,
    const std::filesystem::path& outputFolder,
    const std::vector<std::optional<std::filesystem::path>>& keptFolders);

}  // namespace nimbrel::inputprep
