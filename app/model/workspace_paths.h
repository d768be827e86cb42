// Where a folder lies relative to another: the workspace root test, the open checks of a
// workspace folder and the inputs a workspace must refuse. Containment is decided on canonical
// paths (links resolved), so a Documents folder reached through a link neither refuses its own
// workspaces nor lets a link lead out of the root; the paths kept and shown stay the
// standardised ones the user chose.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/records/workspace_root.h"

namespace nimbrel::model {

// The standardised path with every existing part's links resolved (the part that does not
// exist yet is appended as it is).
std::filesystem::path canonicalPath(const std::filesystem::path& path);

// `url` is `folder` or lies below it, by the text of the standardised paths (no links resolved).
bool isPathInside(const std::filesystem::path& url, const std::filesystem::path& folder);

// `folder` lies below `root` (the root itself does not), on canonical paths.
bool isInsideWorkspaceRootResolved(const std::filesystem::path& folder,
                                   const std::filesystem::path& root);

// An existing folder holding the workspace record, below the workspace root. Never throws.
bool canOpenWorkspaceFolder(const std::filesystem::path& folder, const std::string& rootFolderName,
                            const records::DocumentsFolderLookup& documents);

// The checks of a folder chosen as workspace, in order: an existing folder (notFolder), inside
// the root (outsideDefaultWorkspaceRoot; a failing root lookup passes its error on), holding the
// workspace record (workspaceRequired). Returns the standardised folder.
std::filesystem::path checkWorkspaceFolder(const std::filesystem::path& folder,
                                           const std::string& rootFolderName,
                                           const std::string& appDisplayName,
                                           const records::DocumentsFolderLookup& documents);

// Why `input` cannot be prepared into `workspace`: it lies in the workspace's "Extracted" or
// "SFM" folder (preparation would read back, or recreate, the app's own outputs), or the
// workspace lies inside it (the input would hold the workspace's outputs). None when it can.
std::optional<std::string> workspaceInputRefusal(const std::filesystem::path& input,
                                                 const std::filesystem::path& workspace);

}  // namespace nimbrel::model
