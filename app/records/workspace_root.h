// The workspace root (a fixed folder in the user's Documents folder), the rules for a new
// workspace's name, and the tests that decide whether a folder may be opened as a workspace.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel::records {

class WorkspaceSelectionError : public std::runtime_error {
 public:
  enum class Kind {
    notFolder,
    outsideDefaultWorkspaceRoot,
    workspaceRequired,
    workspaceAlreadyExists,
    emptyWorkspaceName,
    invalidWorkspaceName,
  };

  static WorkspaceSelectionError notFolder(const std::filesystem::path& url);
  static WorkspaceSelectionError outsideDefaultWorkspaceRoot(const std::filesystem::path& url,
                                                             const std::filesystem::path& root);
  static WorkspaceSelectionError workspaceRequired(const std::filesystem::path& url,
                                                   const std::string& appDisplayName);
  static WorkspaceSelectionError workspaceAlreadyExists(const std::string& folderName);
  static WorkspaceSelectionError emptyWorkspaceName();
  static WorkspaceSelectionError invalidWorkspaceName();

  Kind kind() const { return kind_; }
  // The user-facing text (also what()).
  const std::string& errorDescription() const { return description_; }

 private:
  WorkspaceSelectionError(Kind kind, std::string description);
  Kind kind_;
  std::string description_;
};

// Finds the user's Documents folder; throws when it cannot be determined. Tests inject their
// own so nothing touches the real home folder.
using DocumentsFolderLookup = std::function<std::filesystem::path()>;

// The XDG documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs in the configuration folder,
// else $HOME/Documents. Creates nothing; throws std::runtime_error without a home folder.
std::filesystem::path userDocumentsFolder();

// The standardised Documents folder with `folderName` appended. Creates nothing; the lookup's
// error is passed on.
std::filesystem::path workspaceRootPath(const std::string& folderName,
                                       const DocumentsFolderLookup& documents = userDocumentsFolder);

// The root, made (with missing parents) when nothing exists there. Throws notFolder when
// something other than a folder stands there; lookup and creation errors are passed on.
std::filesystem::path ensureWorkspaceRoot(
    const std::string& folderName, const DocumentsFolderLookup& documents = userDocumentsFolder);

// The typed name as it will show and read back from the workspace's record (the rule of
// displayableWorkspaceName, uncut). Throws invalidWorkspaceName when it holds "/" or ":" — or a
// control character or line break inside, or bytes that are not UTF-8, which would break the
// trainer's line protocol, COLMAP's logs and the JSON records — and emptyWorkspaceName when it
// shows no visible character.
std::string validatedWorkspaceName(const std::string& name);

// The longest name a workspace can be created with: its folder, the name with the suffix
// "_NimbrelStudio", must fit the file system's 255 bytes.
inline constexpr std::size_t maximumWorkspaceNameBytes = 255 - 14;

// A name read from a record under the rule a typed name meets: control characters and line
// breaks (and bytes that are not UTF-8) removed, white space trimmed from both ends, cut to
// maximumWorkspaceNameBytes at a character boundary. Format characters (general category Cf:
// bidirectional overrides and isolates, zero-width spaces, byte-order marks) are removed too,
// but for a zero-width joiner or non-joiner between two visible characters, which emoji
// sequences and some scripts need. A name without a visible character (only fillers, blank
// Braille patterns, combining marks or variation selectors) is empty. A record is outside input:
// its name is shown in the window and the recent-workspace list.
std::string displayableWorkspaceName(std::string_view stored);

// A plain prefix test on standardised paths with "/" appended to the root's path.
bool isInsideWorkspaceRoot(const std::filesystem::path& folder, const std::filesystem::path& root);

// Something exists at folder/"nimbrelstudio-workspace.json" (its content is not read).
bool isWorkspaceFolder(const std::filesystem::path& folder);

// False when the folder is gone, holds no workspace record, lies outside the root or the root
// cannot be found; throws only what is no such answer (out of memory).
bool canOpenWorkspace(const std::filesystem::path& folder, const std::string& rootFolderName,
                      const DocumentsFolderLookup& documents = userDocumentsFolder);

// Creating a workspace: ensures the root, validates the name, and makes the folder
// root/(name + suffix) (without parents). Throws workspaceAlreadyExists when anything is
// already there. Returns the new folder; writing the workspace record is the caller's.
std::filesystem::path createWorkspaceFolder(
    const std::string& typedName, const std::string& rootFolderName,
    const std::string& workspaceFolderSuffix,
    const DocumentsFolderLookup& documents = userDocumentsFolder);

// Opening a chosen folder: it must be a folder (notFolder), inside the root
// (outsideDefaultWorkspaceRoot) and hold the workspace record (workspaceRequired), tested in
// that order. Returns the standardised folder.
std::filesystem::path checkChosenWorkspaceFolder(
    const std::filesystem::path& folder, const std::string& rootFolderName,
    const std::string& appDisplayName, const DocumentsFolderLookup& documents = userDocumentsFolder);

}  // namespace nimbrel::records
