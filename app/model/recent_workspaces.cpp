/*
 * Turns the recent list into its stored text and back, drops entries that can no longer be opened,
 * and keeps the model's list and the stored one in step. At launch the bytes are loaded, decoded
 * and filtered, and written back only if the filter changed something. Adding and removing build a
 * new list, put it in the state and then save it. An entry is identified by its path string, which
 * is why paths are standardized before they are stored or compared.
 */
#include "app/model/recent_workspaces.h"

#include <nlohmann/json.hpp>
#include <QByteArray>

#include "app/model/workspace_paths.h"

namespace nimbrel::model {

using nlohmann::json;

std::string encodeRecentWorkspaces(const std::vector<RecentWorkspace>& list) {
  json array = json::array();
  for (std::size_t i = 0; i < list.size() && i < maximumRecentWorkspaces; ++i) {
    json entry{{"name", list[i].name}, {"path", list[i].path}};
    if (list[i].bookmarkData) {
      // The size is passed along so that zero bytes in the bookmark are kept; Base64 then makes
      // arbitrary bytes fit into a JSON string.
      QByteArray bytes(list[i].bookmarkData->data(),
                       static_cast<qsizetype>(list[i].bookmarkData->size()));
      entry["bookmarkData"] = bytes.toBase64().toStdString();
    }
    array.push_back(std::move(entry));
  }
  // Invalid UTF-8 in a name or path is replaced rather than failing the whole list.
  std::string text = array.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // "/" appears only inside strings, where "\/" is its escaped form.
    if (c == '/') escaped += "\\/";
    else escaped += c;
  }
  return escaped;
}

// All or nothing: one malformed entry makes the whole list undecodable instead of being skipped.
std::optional<std::vector<RecentWorkspace>> decodeRecentWorkspaces(const std::string& bytes) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into none.
  json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<RecentWorkspace> list;
  for (const json& entry : value) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.find("name");
    auto path = entry.find("path");
    if (name == entry.end() || !name->is_string() || path == entry.end() || !path->is_string()) {
      return std::nullopt;
    }
    RecentWorkspace workspace{name->get<std::string>(), path->get<std::string>(), std::nullopt};
    // A null bookmark is read like an absent one.
    if (auto bookmark = entry.find("bookmarkData"); bookmark != entry.end() && !bookmark->is_null()) {
      if (!bookmark->is_string()) return std::nullopt;
      // By default Qt skips characters that are not Base64, so "**" would decode to empty bytes;
      // the abort option makes it an error.
      auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(bookmark->get<std::string>()),
                                                    QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) return std::nullopt;
      workspace.bookmarkData = decoded.decoded.toStdString();
    }
    list.push_back(std::move(workspace));
  }
  return list;
}

std::vector<RecentWorkspace> validRecentWorkspaces(const std::vector<RecentWorkspace>& stored,
                                                   const std::string& rootFolderName,
                                                   const records::DocumentsFolderLookup& documents) {
  std::vector<RecentWorkspace> kept;
  for (const RecentWorkspace& entry : stored) {
    // Bookmarks never resolve here, so every entry is checked by its stored path.
    if (!entry.path.empty() && canOpenWorkspaceFolder(entry.path, rootFolderName, documents)) {
      kept.push_back(entry);
    }
  }
  // Cut after the filter, so an unusable entry takes no place: with the first of four unusable,
  // the second and third are kept.
  if (kept.size() > maximumRecentWorkspaces) kept.resize(maximumRecentWorkspaces);
  return kept;
}

}  // namespace nimbrel::model

// ---- The model's list ------------------------------------------------------------------------

#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

// A missing service, no stored bytes and undecodable bytes all give none, and the caller cannot
// tell them apart.
std::optional<std::vector<RecentWorkspace>> NimbrelStudioModel::loadRecentWorkspaces() const {
  if (!services_.loadRecentWorkspacesData) return std::nullopt;
  std::optional<std::string> bytes = services_.loadRecentWorkspacesData();
  if (!bytes) return std::nullopt;
  return decodeRecentWorkspaces(*bytes);
}

void NimbrelStudioModel::saveRecentWorkspaces(const std::vector<RecentWorkspace>& list) const {
  if (services_.saveRecentWorkspacesData) services_.saveRecentWorkspacesData(encodeRecentWorkspaces(list));
}

std::vector<RecentWorkspace> NimbrelStudioModel::loadValidatedRecentWorkspaces() const {
  std::vector<RecentWorkspace> stored = loadRecentWorkspaces().value_or(std::vector<RecentWorkspace>{});
  // Returns before any save, so undecodable text stays in storage until the list is next written.
  if (stored.empty()) return {};
  std::vector<RecentWorkspace> kept = validRecentWorkspaces(
      stored, configuration_.workspaceRootFolderName, services_.documentsFolder);
  if (kept != stored) saveRecentWorkspaces(kept);
  return kept;
}

void NimbrelStudioModel::addRecentWorkspace(const Path& folder, const std::string& name) {
  if (!canOpenWorkspaceFolder(folder, configuration_.workspaceRootFolderName,
                              services_.documentsFolder)) {
    return;
  }
  const std::string path = records::standardizedPath(folder).string();
  std::optional<std::string> bookmark;
  for (const RecentWorkspace& entry : state_.recentWorkspaces) {
    if (entry.path == path) {
      // No bookmark can be made here; the one stored for this path is kept.
      bookmark = entry.bookmarkData;
      break;
    }
  }
  RecentWorkspace added{name.empty() ? records::lastPathComponent(folder) : name, path, bookmark};
  // The new entry goes first and any older one with the same path is left out, so reopening moves
  // an entry up: B opened on [C, B] gives [B, C].
  std::vector<RecentWorkspace> list{added};
  for (const RecentWorkspace& entry : state_.recentWorkspaces) {
    if (entry.path != path) list.push_back(entry);
  }
  if (list.size() > maximumRecentWorkspaces) list.resize(maximumRecentWorkspaces);
  setRecentWorkspaces(list);
  saveRecentWorkspaces(list);
}

// Matches by path alone. `workspace` is not read once the list is replaced, which matters if the
// caller passed an element of that list.
void NimbrelStudioModel::removeRecentWorkspace(const RecentWorkspace& workspace) {
  std::vector<RecentWorkspace> list;
  for (const RecentWorkspace& entry : state_.recentWorkspaces) {
    if (entry.path != workspace.path) list.push_back(entry);
  }
  setRecentWorkspaces(list);
  saveRecentWorkspaces(list);
}

void NimbrelStudioModel::openRecentWorkspace(const RecentWorkspace& workspace) {
  if (refuseSelectionChangeWhileBusy("workspace")) return;
  // Without bookmarks the stored path is the folder.
  const fs::path folder = records::standardizedPath(workspace.path);
  // The overload with an error code does not throw, so a path that cannot be examined counts as
  // gone.
  std::error_code error;
  if (workspace.path.empty() || !fs::is_directory(folder, error)) {
    removeRecentWorkspace(workspace);
    showError("Recent workspace folder no longer exists.");
    return;
  }
  if (!canOpenWorkspaceFolder(folder, configuration_.workspaceRootFolderName,
                              services_.documentsFolder)) {
    removeRecentWorkspace(workspace);
    showError("Recent workspace is no longer inside the Nimbrel workspace folder.");
    return;
  }
  // Set before the folder changes; after a successful open the folder is the active access and
  // nothing is pending.
  pendingWorkspaceAccess_ = folder;
  setOutputFolder(folder);
}

}  // namespace nimbrel::model
