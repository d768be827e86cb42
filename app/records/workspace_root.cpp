#include "app/records/workspace_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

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

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return entry->pw_dir;
  }
  throw std::runtime_error("The home folder could not be determined.");
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a quoted path, absolute or starting
// with $HOME.
std::optional<std::string> documentsFromUserDirs(const fs::path& file, const std::string& home) {
  std::ifstream stream(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(stream, line)) {
    static const std::string key = "XDG_DOCUMENTS_DIR=";
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"') continue;
    size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value.front() == '/') found = value;
  }
  return found;
}

struct CodePoint {
  std::uint32_t value;
  size_t length;
};

// Decodes one UTF-8 sequence; no value for a malformed one.
std::optional<CodePoint> decodeAt(const std::string& text, size_t index) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(index);
  size_t length;
  std::uint32_t value;
  if (first < 0x80) return CodePoint{first, 1};
  if (first >= 0xC2 && first <= 0xDF) { length = 2; value = first & 0x1F; }
  else if (first >= 0xE0 && first <= 0xEF) { length = 3; value = first & 0x0F; }
  else if (first >= 0xF0 && first <= 0xF4) { length = 4; value = first & 0x07; }
  else return std::nullopt;
  if (index + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(index + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  static const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

// Unicode White_Space: what "white space and newline characters" trims.
bool isWhiteSpaceOrNewline(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Control characters (category Cc) and the line and paragraph separators.
bool isControlOrLineBreak(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) || fs::exists(path, error);
}

}  // namespace

fs::path userDocumentsFolder() {
  std::string home = homeFolder();
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  fs::path config = (configHome && *configHome == '/') ? fs::path(configHome)
                                                       : fs::path(home) / ".config";
  if (auto documents = documentsFromUserDirs(config / "user-dirs.dirs", home)) {
    return *documents;
  }
  return fs::path(home) / "Documents";
}

fs::path workspaceRootURL(const std::string& folderName, const DocumentsFolderLookup& documents) {
  return standardizedPath(documents()) / folderName;
}

fs::path ensureWorkspaceRoot(const std::string& folderName,
                             const DocumentsFolderLookup& documents) {
  fs::path root = workspaceRootURL(folderName, documents);
  std::error_code error;
  fs::file_status status = fs::status(root, error);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return root;
    throw WorkspaceSelectionError::notFolder(root);
  }
  fs::create_directories(root);  // throws filesystem_error, passed on
  return root;
}

std::string validatedWorkspaceName(const std::string& name) {
  std::vector<std::pair<size_t, CodePoint>> points;
  for (size_t i = 0; i < name.size();) {
    auto point = decodeAt(name, i);
    if (!point) throw WorkspaceSelectionError::invalidWorkspaceName();
    points.emplace_back(i, *point);
    i += point->length;
  }
  size_t first = 0;
  size_t last = points.size();
  while (first < last && isWhiteSpaceOrNewline(points[first].second.value)) ++first;
  while (last > first && isWhiteSpaceOrNewline(points[last - 1].second.value)) --last;
  if (first == last) throw WorkspaceSelectionError::emptyWorkspaceName();
  for (size_t i = first; i < last; ++i) {
    std::uint32_t c = points[i].second.value;
    if (c == '/' || c == ':' || isControlOrLineBreak(c)) {
      throw WorkspaceSelectionError::invalidWorkspaceName();
    }
  }
  size_t begin = points[first].first;
  size_t end = points[last - 1].first + points[last - 1].second.length;
  return name.substr(begin, end - begin);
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
    fs::path root = workspaceRootURL(rootFolderName, documents);
    return isInsideWorkspaceRoot(standardized, root);
  } catch (...) {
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
  if (existsAt(folder)) throw WorkspaceSelectionError::workspaceAlreadyExists(folderName);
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
  fs::path root = workspaceRootURL(rootFolderName, documents);
  if (!isInsideWorkspaceRoot(standardized, root)) {
    throw WorkspaceSelectionError::outsideDefaultWorkspaceRoot(standardized, root);
  }
  if (!isWorkspaceFolder(standardized)) {
    throw WorkspaceSelectionError::workspaceRequired(standardized, appDisplayName);
  }
  return standardized;
}

}  // namespace nimbrel::records
