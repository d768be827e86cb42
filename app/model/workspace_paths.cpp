/*
 * Decides containment by comparing path texts: two paths are normalised, usually with links
 * resolved first, and one is then tested as a prefix of the other. The checks for opening and for
 * choosing a workspace both pass through the same root test, but one answers with a bool and the
 * other throws the first failed check. The input refusal runs the prefix test in both directions.
 * Nothing is cached, so an answer holds only for the links and folders on disk at the time of the
 * call.
 */
#include "app/model/workspace_paths.h"

#include <system_error>

#include "app/base/diagnostics.h"
#include "app/records/file_paths.h"
#include "app/records/record_files.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

namespace {

// b is a or below it, as path texts; a trailing "/" of a is not doubled.
bool isSameOrBelow(const std::string& b, std::string a) {
  if (b == a) return true;
  // The separator keeps a sibling with the same beginning out: "/W/Extracted2" does not start with
  // "/W/Extracted/". An empty a becomes "/", which matches any absolute path.
  if (a.empty() || a.back() != '/') a.push_back('/');
  return b.compare(0, a.size(), a) == 0;
}

}  // namespace

fs::path canonicalPath(const fs::path& path) {
  fs::path standardized = records::standardizedPath(path);
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(standardized, error);
  // When links cannot be resolved (a loop, for example), the comparison falls back to the
  // unresolved text instead of throwing.
  if (error) return standardized;
  return records::standardizedPath(resolved);
}

bool isPathInside(const fs::path& url, const fs::path& folder) {
  return isSameOrBelow(records::standardizedPath(url).string(),
                       records::standardizedPath(folder).string());
}

bool isInsideWorkspaceRootResolved(const fs::path& folder, const fs::path& root) {
  std::string folderPath = canonicalPath(folder).string();
  std::string rootPath = canonicalPath(root).string();
  // The prefix test accepts equal paths, so the root itself has to be excluded separately.
  return folderPath != rootPath && isSameOrBelow(folderPath, rootPath);
}

bool canOpenWorkspaceFolder(const fs::path& folder, const std::string& rootFolderName,
                            const records::DocumentsFolderLookup& documents) {
  try {
    fs::path standardized = records::standardizedPath(folder);
    std::error_code error;
    if (!fs::is_directory(standardized, error)) return false;
    if (!records::isWorkspaceFolder(standardized)) return false;
    // The root lookup may throw; the catch below turns that into a logged false.
    return isInsideWorkspaceRootResolved(standardized,
                                         records::workspaceRootPath(rootFolderName, documents));
  } catch (const std::exception& failure) {
    base::writeDiagnostic("Workspace folder " + folder.string() + " not checked: " + failure.what());
    return false;
  }
}

fs::path checkWorkspaceFolder(const fs::path& folder, const std::string& rootFolderName,
                              const std::string& appDisplayName,
                              const records::DocumentsFolderLookup& documents) {
  using records::WorkspaceSelectionError;
  fs::path standardized = records::standardizedPath(folder);
  std::error_code error;
  if (!fs::is_directory(standardized, error)) throw WorkspaceSelectionError::notFolder(standardized);
  // Looked up before the record check, so a folder that is both outside the root and without a
  // record is reported as outside.
  fs::path root = records::workspaceRootPath(rootFolderName, documents);
  if (!isInsideWorkspaceRootResolved(standardized, root)) {
    throw WorkspaceSelectionError::outsideDefaultWorkspaceRoot(standardized, root);
  }
  if (!records::isWorkspaceFolder(standardized)) {
    throw WorkspaceSelectionError::workspaceRequired(standardized, appDisplayName);
  }
  return standardized;
}

std::optional<std::string> workspaceInputRefusal(const fs::path& input, const fs::path& workspace) {
  const std::string inputPath = canonicalPath(input).string();
  const fs::path workspacePath = canonicalPath(workspace);
  for (const char* folderName : {records::extractedFolderName, records::sfmFolderName}) {
    if (isSameOrBelow(inputPath, (workspacePath / folderName).string())) {
      return std::string("Choose an output workspace that does not contain the selected input "
                         "inside ") +
             folderName + ".";
    }
  }
  // Arguments are swapped here: input "/D" with workspace "/D/W" is refused, and so is the
  // workspace chosen as its own input.
  if (isSameOrBelow(workspacePath.string(), inputPath)) {
    return std::string("Choose an input that does not contain the output workspace.");
  }
  return std::nullopt;
}

}  // namespace nimbrel::model
