// Showing a file or folder in the desktop's file manager, and telling the user when none answers:
// a desktop without a file manager would otherwise leave the click without any visible effect.
#pragma once

#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>

namespace nimbrel::shell {

// The desktop's ways to show an item, replaceable in tests.
struct FileManagerSeams {
  // Asks the file manager to select `item`; `done` hears whether one did.
  std::function<void(const QUrl& item, std::function<void(bool shown)> done)> selectItem;
  // Opens `folder` in whatever program the desktop has for folders; whether one took it.
  std::function<bool(const QUrl& folder)> openFolder;
  // Tells the user what went wrong.
  std::function<void(const QString& title, const QString& message)> tellUser;
};

// The session bus's file manager (`ShowItems`, asked without waiting), the desktop's folder opener
// and an alert over the active window.
FileManagerSeams systemFileManager();

inline constexpr const char* noFileManagerTitle = "No File Manager";
// The message for an item no file manager showed: where it is, so the user can go there.
QString noFileManagerMessage(const std::filesystem::path& path);

// Asks the file manager to select the item; without one that answers, opens the folder that holds
// it; without a program for that either, tells the user where the item is.
void revealInFileManagerThrough(const std::filesystem::path& path, FileManagerSeams seams);
void revealInFileManager(const std::filesystem::path& path);

}  // namespace nimbrel::shell
