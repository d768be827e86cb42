/*
 * Tries a located launcher first and opens the fallback page otherwise; an empty locator, a
 * locator that finds nothing, an empty launcher and a launcher reporting failure all end there.
 */
#include "app/shell/companion_viewer.h"

#include <system_error>
#include <utility>

#include "app/shell/about_sheet.h"

namespace nimbrel::shell {

QUrl companionAppFallbackPageURL() { return AboutAddresses::productHomePage(); }

CompanionViewerLocator systemCompanionViewerLocator() {
  return [] { return std::optional<CompanionViewerLaunch>(); };
}

void openInCompanionViewer(const std::filesystem::path& target, const CompanionViewerLocator& locate,
                           const DesktopURLOpener& openURL) {
  // Holds its own copy of openURL, since the launcher may call back after this function has
  // returned.
  auto fallBack = [openURL] { openExternally(companionAppFallbackPageURL(), openURL); };
  std::optional<CompanionViewerLaunch> launch = locate ? locate() : std::nullopt;
  if (!launch || !*launch) {
    fallBack();
    return;
  }
  std::error_code error;
  std::filesystem::path standardized = std::filesystem::absolute(target, error);
  // If absolute() fails, the path is normalized as it was given.
  standardized = (error ? target : standardized).lexically_normal();
  (*launch)(standardized, [fallBack](bool opened) {
    if (!opened) fallBack();
  });
}

}  // namespace nimbrel::shell
