/*
 * Finds the user's home, documents, pictures, videos and cache folders from the environment, the
 * account entry and user-dirs.dirs. The documents, pictures and videos lookups share one path:
 * home folder, configuration folder, the key's line in the file, and last a fixed name under home.
 * Nothing is kept between calls, so a changed variable or file counts at the next call, and a
 * returned folder need not exist.
 */
#include "app/base/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace nimbrel::base {

namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute path; the XDG rules ignore relative ones.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value == '/') return fs::path(value);
  return std::nullopt;
}

// The value of `key` (XDG_DOCUMENTS_DIR, XDG_PICTURES_DIR, ...) in a user-dirs.dirs file.
std::optional<fs::path> userDirsEntry(const fs::path& file, const std::string& key, const std::string& home) {
  // A file that cannot be opened makes the first getline fail, so the result is empty and the
  // caller uses its fallback.
  std::ifstream stream(file);
  std::string line;
  std::optional<fs::path> found;
  const std::string prefix = key + "=";
  while (std::getline(stream, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    // The prefix ends in "=", so XDG_VIDEOS_DIR_OLD does not match XDG_VIDEOS_DIR.
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(start + prefix.size());
    if (value.size() < 2 || value.front() != '"') continue;
    const std::size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    // 5 is the length of "$HOME": with home "/h", "$HOME/Bilder" becomes "/h/Bilder".
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // Overwriting lets the last valid line win; a relative value leaves the earlier one in place.
    if (!value.empty() && value.front() == '/') found = value;
  }
  return found;
}

// The folder user-dirs.dirs names for `key`, else `fallback` in the home folder.
std::optional<fs::path> userDirectory(const std::string& key, const char* fallback) {
  const auto home = userHomeFolder();
  if (!home) return std::nullopt;
  const fs::path config = absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(*home / ".config");
  if (auto folder = userDirsEntry(config / "user-dirs.dirs", key, home->string())) return folder;
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> userHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  // A later getpwuid call may overwrite the entry, so its folder is copied into a path.
  if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> userDocumentsFolder() { return userDirectory("XDG_DOCUMENTS_DIR", "Documents"); }

std::optional<fs::path> userPicturesFolder() { return userDirectory("XDG_PICTURES_DIR", "Pictures"); }

std::optional<fs::path> userVideosFolder() { return userDirectory("XDG_VIDEOS_DIR", "Videos"); }

std::optional<fs::path> userCacheFolder() {
  if (auto cache = absoluteFromEnvironment("XDG_CACHE_HOME")) return cache;
  if (const auto home = userHomeFolder()) return *home / ".cache";
  return std::nullopt;
}

}  // namespace nimbrel::base
