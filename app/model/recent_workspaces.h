// The stored form of the recent workspaces and the launch-time check of each entry. The list is
// a JSON array of {"name", "path", "bookmarkData"?} objects, written compactly with "/" escaped
// as "\/" and the bookmark bytes as Base64; at most two entries, newest first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model_types.h"
#include "app/records/workspace_root.h"

namespace nimbrel::model {

inline constexpr std::size_t maximumRecentWorkspaces = 2;

// The bytes of the first two entries.
std::string encodeRecentWorkspaces(const std::vector<RecentWorkspace>& list);
// None when the bytes are not a JSON array of such objects (a missing or mistyped name or path,
// bookmark text that is not Base64).
std::optional<std::vector<RecentWorkspace>> decodeRecentWorkspaces(const std::string& bytes);

// The stored entries that still name an existing folder holding the workspace record inside the
// workspace root, unchanged and in order, cut to the first two.
std::vector<RecentWorkspace> validRecentWorkspaces(const std::vector<RecentWorkspace>& stored,
                                                   const std::string& rootFolderName,
                                                   const records::DocumentsFolderLookup& documents);

}  // namespace nimbrel::model
