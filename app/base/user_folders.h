// The user's folders by the XDG base-directory and user-dirs rules, looked up in one place.
// Nothing is created; an absent answer means the folder cannot be determined, and each caller
// decides what that means for it.
#pragma once

#include <filesystem>
#include <optional>

namespace nimbrel::base {

// $HOME when set and not empty, else the home folder of the user's account entry.
std::optional<std::filesystem::path> userHomeFolder();

// XDG_DOCUMENTS_DIR from user-dirs.dirs in the configuration folder ($XDG_CONFIG_HOME when
// absolute, else ~/.config): a quoted path, absolute or starting with $HOME; the last such line
// counts. Without one, ~/Documents. None without a home folder.
std::optional<std::filesystem::path> userDocumentsFolder();
// XDG_PICTURES_DIR and XDG_VIDEOS_DIR by the same rule; without one, ~/Pictures and ~/Videos.
std::optional<std::filesystem::path> userPicturesFolder();
std::optional<std::filesystem::path> userVideosFolder();

// $XDG_CACHE_HOME when absolute (a relative value is ignored, as the rules say), else ~/.cache.
// None when neither can be determined.
std::optional<std::filesystem::path> userCacheFolder();

}  // namespace nimbrel::base
