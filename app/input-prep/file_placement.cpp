/*
 * Deletes intermediate image and mask folders from an output folder. A candidate has to pass three
 * tests on its standardized path before it is removed: not kept, inside the output folder, and
 * carrying an intermediate name.
 */
#include "app/input-prep/file_placement.h"

#include <algorithm>
#include <string>

#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

void removeSupersededPreparedFolders(const std::vector<std::optional<fs::path>>& candidates,
                                     const fs::path& outputFolder,
                                     const std::vector<std::optional<fs::path>>& keptFolders) {
  // Kept folders and candidates are compared as standardized text, so "out/./images" and
  // "out/images" count as the same folder.
  std::vector<std::string> kept;
  for (const auto& folder : keptFolders) {
    if (folder) kept.push_back(records::standardizedPath(*folder).string());
  }
  std::string root = records::standardizedPath(outputFolder).string();
  // The closing slash makes the prefix test respect whole components: "/w/out/" doesn't match
  // "/w/output/images", nor "/w/out" itself.
  if (root.empty() || root.back() != '/') root += '/';
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string path = records::standardizedPath(*candidate).string();
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    if (path.rfind(root, 0) != 0) continue;
    std::string name = records::lastPathComponent(path);
    // rfind(prefix, 0) == 0 means "begins with", so "images-1024" qualifies and "sfm-images"
    // doesn't.
    bool intermediate = name == "images" || name == "masks" || name.rfind("images-", 0) == 0 ||
                        name.rfind("masks-", 0) == 0;
    if (!intermediate) continue;
    // The error_code overload keeps a failed removal from throwing, so the remaining candidates
    // still get their turn.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace nimbrel::inputprep
