#include "app/records/workspace_root.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "app/base/file_system.h"
#include "app/base/unicode_text.h"
#include "app/base/user_folders.h"
#include "app/base/utf8.h"
#include "app/records/file_paths.h"
#include "app/records/record_files.h"

namespace nimbrel::records {

namespace fs = std::filesystem;

WorkspaceSelectionError::WorkspaceSelectionError(Kind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

WorkspaceSelectionError WorkspaceSelectionError::notFolder(const fs::path& url) {
  return {Kind::notFolder, lastPathComponent(url) + " is not a folder."};
}
WorkspaceSelectionError WorkspaceSelectionError::outsideDefaultWorkspaceRoot(const fs::path&,
                                                                             const fs::path& root) {
  return {Kind::outsideDefaultWorkspaceRoot, "Workspaces must be inside " + urlPathText(root) + "."};
}
WorkspaceSelectionError WorkspaceSelectionError::workspaceRequired(
    const fs::path& url, const std::string& appDisplayName) {
  return {Kind::workspaceRequired,
          lastPathComponent(url) + " is not an " + appDisplayName + " workspace."};
}
WorkspaceSelectionError WorkspaceSelectionError::workspaceAlreadyExists(
    const std::string& folderName) {
  return {Kind::workspaceAlreadyExists, "A folder named " + folderName + " already exists."};
}
WorkspaceSelectionError WorkspaceSelectionError::emptyWorkspaceName() {
  return {Kind::emptyWorkspaceName, "Enter a workspace name."};
}
WorkspaceSelectionError WorkspaceSelectionError::invalidWorkspaceName() {
  return {Kind::invalidWorkspaceName, "Workspace names cannot contain / or :."};
}

namespace {

// Control characters (category Cc) and the line and paragraph separators.
bool isControlOrLineBreak(char32_t c) {
  return base::isControl(c) || c == 0x2028 || c == 0x2029;
}

// The zero-width non-joiner and joiner: format characters that real words need (ZWNJ in Persian,
// ZWJ in emoji sequences and Indic conjuncts), where the other format characters only hide text
// or reorder what is shown.
bool isJoiner(char32_t c) { return c == 0x200C || c == 0x200D; }

}  // namespace

fs::path userDocumentsFolder() {
  if (auto documents = base::userDocumentsFolder()) return *documents;
  throw std::runtime_error("The home folder could not be determined.");
}

fs::path workspaceRootPath(const std::string& folderName, const DocumentsFolderLookup& documents) {
  return standardizedPath(documents()) / folderName;
}

fs::path ensureWorkspaceRoot(const std::string& folderName,
                             const DocumentsFolderLookup& documents) {
  fs::path root = workspaceRootPath(folderName, documents);
  std::error_code error;
  fs::file_status status = fs::status(root, error);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return root;
    throw WorkspaceSelectionError::notFolder(root);
  }
  fs::create_directories(root);  // throws filesystem_error, passed on
  return root;
}

namespace {

// The one rule for what a workspace name shows, typed or read from a record, cut to `limit`
// bytes: the typed name is created as it will read back, and one that looks blank is empty.
std::string shownWorkspaceName(std::string_view text, std::size_t limit) {
  std::string kept;
  kept.reserve(std::min(text.size(), limit));
  // Where the last character that is not white space ends, for the trim at the end.
  std::size_t keptEnd = 0;
  // A joiner after a visible character, kept only when another visible character follows.
  std::string_view joiner;
  bool visible = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto point = base::decodeUtf8Scalar(text, i);
    if (!point) {
      ++i;
      continue;
    }
    const auto character = text.substr(i, point->length);
    i += point->length;
    if (isControlOrLineBreak(point->value)) continue;
    if (isJoiner(point->value)) {
      if (joiner.empty() && !kept.empty() && keptEnd == kept.size()) joiner = character;
      continue;
    }
    // Overrides, isolates, zero-width spaces and byte-order marks: a name of them alone shows
    // nothing, and inside one they reorder or hide what the window shows.
    if (base::isFormat(point->value)) continue;
    const bool blank = base::isWhiteSpace(point->value);
    if (blank) joiner = {};
    if (blank && kept.empty()) continue;
    if (kept.size() + joiner.size() + character.size() > limit) break;
    kept.append(joiner);
    joiner = {};
    kept.append(character);
    if (!blank) keptEnd = kept.size();
    visible = visible || base::isVisible(point->value);
  }
  // Fillers, blank patterns, marks or variation selectors alone still look like no name.
  if (!visible) return {};
  kept.resize(keptEnd);
  return kept;
}

}  // namespace

std::string validatedWorkspaceName(const std::string& name) {
  std::vector<base::Utf8Scalar> points;
  for (size_t i = 0; i < name.size();) {
    auto point = base::decodeUtf8Scalar(name, i);
    if (!point) throw WorkspaceSelectionError::invalidWorkspaceName();
    points.push_back(*point);
    i += point->length;
  }
  size_t first = 0;
  size_t last = points.size();
  while (first < last && base::isWhiteSpace(points[first].value)) ++first;
  while (last > first && base::isWhiteSpace(points[last - 1].value)) --last;
  for (size_t i = first; i < last; ++i) {
    const char32_t c = points[i].value;
    if (c == '/' || c == ':' || isControlOrLineBreak(c)) {
      throw WorkspaceSelectionError::invalidWorkspaceName();
    }
  }
  std::string shown = shownWorkspaceName(name, std::string::npos);
  if (shown.empty()) throw WorkspaceSelectionError::emptyWorkspaceName();
  return shown;
}

std::string displayableWorkspaceName(std::string_view stored) {
  return shownWorkspaceName(stored, maximumWorkspaceNameBytes);
}

bool isInsideWorkspaceRoot(const fs::path& folder, const fs::path& root) {
  std::string rootPath = standardizedPath(root).string();
  if (rootPath.empty() || rootPath.back() != '/') rootPath.push_back('/');
  std::string folderPath = standardizedPath(folder).string();
  return folderPath.compare(0, rootPath.size(), rootPath) == 0;
}

bool isWorkspaceFolder(const fs::path& folder) {
  std::error_code error;
  return fs::exists(folder / workspaceMetadataFileName, error);
}

bool canOpenWorkspace(const fs::path& folder, const std::string& rootFolderName,
                      const DocumentsFolderLookup& documents) {
  try {
    fs::path standardized = standardizedPath(folder);
    std::error_code error;
    if (!fs::is_directory(standardized, error)) return false;
    if (!isWorkspaceFolder(standardized)) return false;
    fs::path root = workspaceRootPath(rootFolderName, documents);
    return isInsideWorkspaceRoot(standardized, root);
  } catch (const std::runtime_error&) {
    // The documents folder or the working directory cannot be found (a filesystem_error is one
    // too): no root, so nothing opens. Anything else is no answer to give and goes on.
    return false;
  }
}

fs::path createWorkspaceFolder(const std::string& typedName, const std::string& rootFolderName,
                               const std::string& workspaceFolderSuffix,
                               const DocumentsFolderLookup& documents) {
  fs::path root = standardizedPath(ensureWorkspaceRoot(rootFolderName, documents));
  std::error_code error;
  if (!fs::is_directory(root, error)) throw WorkspaceSelectionError::notFolder(root);
  std::string folderName = validatedWorkspaceName(typedName) + workspaceFolderSuffix;
  fs::path folder = root / folderName;
  if (base::existsWithoutFollowingLinks(folder)) throw WorkspaceSelectionError::workspaceAlreadyExists(folderName);
  fs::create_directory(folder);  // no parents: the root exists
  return folder;
}

fs::path checkChosenWorkspaceFolder(const fs::path& folder, const std::string& rootFolderName,
                                    const std::string& appDisplayName,
                                    const DocumentsFolderLookup& documents) {
  fs::path standardized = standardizedPath(folder);
  std::error_code error;
  if (!fs::is_directory(standardized, error)) {
    throw WorkspaceSelectionError::notFolder(standardized);
  }
  fs::path root = workspaceRootPath(rootFolderName, documents);
  if (!isInsideWorkspaceRoot(standardized, root)) {
    throw WorkspaceSelectionError::outsideDefaultWorkspaceRoot(standardized, root);
  }
  if (!isWorkspaceFolder(standardized)) {
    throw WorkspaceSelectionError::workspaceRequired(standardized, appDisplayName);
  }
  return standardized;
}

}  // namespace nimbrel::records
