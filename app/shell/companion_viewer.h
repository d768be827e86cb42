// Handing a RAD file or a workspace folder to the maker's companion viewer, an application outside
// this system found by its program name on the user's PATH. When it is not installed or cannot be
// started, the maker's home page opens in the browser instead; nothing is reported in the window.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/shell/web_link_policy.h"

namespace nimbrel::shell {

inline constexpr const char* companionViewerProgram = "nimbrel-viewer";

// The page that stands in for the companion viewer.
QUrl companionAppFallbackPageURL();

// The outside world of the hand-over; empty members take the desktop's own.
struct CompanionViewerServices {
  // The program's location, or none when it is not installed.
  std::function<std::optional<QString>()> locate;
  // Starts the program with the arguments, detached; answers whether it started.
  std::function<bool(const QString& program, const QStringList& arguments)> launch;
  DesktopURLOpener openURL;
};

void openInCompanionViewer(const std::filesystem::path& file, const CompanionViewerServices& services = {});

}  // namespace nimbrel::shell
