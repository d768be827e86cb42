// Handing a RAD file or a workspace folder to the maker's companion viewer, an application outside
// this system found by its program name on the user's PATH. When it is installed but cannot be
// started, the product's home page opens in the browser instead, when the build knows one; no
// failure is reported in the window, and a home page no browser took is shown for copying, as
// every address of the app is. The buttons that hand over show only while the viewer is installed,
// so without it nothing leads to a page that stands in for it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/web-sheet/web_link_policy.h"

class QWidget;

namespace nimbrel::shell {

using websheet::DesktopURLOpener;

inline constexpr const char* companionViewerProgram = "nimbrel-viewer";

// The page that stands in for the companion viewer: the build's product home page, empty when
// it has none.
QUrl companionAppFallbackPageURL();

// The outside world of the hand-over; empty members take the desktop's own.
struct CompanionViewerServices {
  // The program's location, or none when it is not installed.
  std::function<std::optional<QString>()> locate;
  // Starts the program with the arguments, detached; answers whether it started.
  std::function<bool(const QString& program, const QStringList& arguments)> launch;
  DesktopURLOpener openURL;
  // The page opened when the program fails to start; none: `companionAppFallbackPageURL()`.
  std::optional<QUrl> fallbackPage;
};

// Whether the program is there to hand things to.
bool isCompanionViewerInstalled(const CompanionViewerServices& services = {});

// `over`: the window the address dialog shows over when no browser takes the fallback page.
void openInCompanionViewer(const std::filesystem::path& file, const CompanionViewerServices& services = {},
                           QWidget* over = nullptr);

}  // namespace nimbrel::shell
