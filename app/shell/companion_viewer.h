// Handing a RAD file or a workspace folder to the maker's companion viewer application. Where the
// application is missing, or answers that it failed, the maker's home page opens in the browser
// instead; nothing is ever reported in the window.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QUrl>

#include "app/shell/web_link_policy.h"

namespace nimbrel::shell {

// An installed companion viewer: opens the given file or folder and calls `done` with whether it
// managed to (possibly later, on the UI thread).
using CompanionViewerLaunch =
    std::function<void(const std::filesystem::path& target, std::function<void(bool opened)> done)>;
// Finds the companion viewer; none when it is not installed.
using CompanionViewerLocator = std::function<std::optional<CompanionViewerLaunch>()>;

// The page shown in place of the companion viewer.
QUrl companionAppFallbackPageURL();
// The companion viewer of this desktop: none is made for it, so the fallback page always opens.
CompanionViewerLocator systemCompanionViewerLocator();

// Opens `target` (made absolute and normal first) in the companion viewer, else the fallback page
// through the desktop gate (`openURL` defaults to the desktop's handler).
void openInCompanionViewer(const std::filesystem::path& target,
                           const CompanionViewerLocator& locate = systemCompanionViewerLocator(),
                           const DesktopURLOpener& openURL = {});

}  // namespace nimbrel::shell
