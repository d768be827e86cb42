// The rules the in-app web sheet follows, as pure functions: which links leave the sheet for the
// desktop's default handler, and when the fallback page replaces a failing page (once). Beside them
// the one gate every address passes before it is handed to the desktop: only http, https and mailto
// ever leave the app.
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

namespace nimbrel::websheet {

// A page of the settings sheet: its title, address and the page loaded once when it fails.
struct InAppWebPage {
  QString title;
  QUrl url;
  std::optional<QUrl> fallbackURL;
  friend bool operator==(const InAppWebPage& a, const InAppWebPage& b) { return a.url == b.url; }
};

// One navigation a page view is asked to decide.
struct WebNavigationAction {
  std::optional<QUrl> url;      // the request's address; none when the request has none
  bool isLinkActivation = false;
  bool hasTargetFrame = true;   // false for a link that asks for a new window
};

// Both without host, or equal hosts ignoring case; one without host and one with is different.
bool isSameHost(const QUrl& a, const QUrl& b);
// Whether a navigation leaves the page for the desktop's default handler.
bool isExternalNavigation(const WebNavigationAction& action, const QUrl& preferredURL);
// The paths, with "/" trimmed from both ends, equal ignoring case; a missing failing address
// counts as the preferred page.
bool belongsToPreferredPage(const std::optional<QUrl>& failingURL, const QUrl& preferredURL);
// A navigation failure's code that means the load was stopped: replaced by another, refused or
// cancelled (the network stack's own "aborted", which WebEngine reports with every stopped load).
inline constexpr int cancelledNavigationCode = -3;

// The one-shot fallback of one page view.
class WebPageFallback {
 public:
  WebPageFallback(QUrl preferredURL, std::optional<QUrl> fallbackURL);
  // The fallback address to load now, when the failure is the page's own, a fallback exists and
  // none was loaded yet; none otherwise.
  std::optional<QUrl> tryFallback(const std::optional<QUrl>& failingURL);
  // An answer with an HTTP status: 400 and above try the fallback.
  std::optional<QUrl> responseReceived(int httpStatus, const std::optional<QUrl>& responseURL);
  // A failed load: a cancelled one does nothing.
  std::optional<QUrl> navigationFailed(int errorCode, const std::optional<QUrl>& failingURL);
  bool hasLoadedFallback() const { return hasLoadedFallback_; }

 private:
  QUrl preferredURL_;
  std::optional<QUrl> fallbackURL_;
  bool hasLoadedFallback_ = false;
};

// The longest address handed on, encoded (percent escapes, the host in ASCII): beyond any real
// page's address (servers and the sitemap format stop near it), and short enough to show whole
// where no browser takes it.
inline constexpr int maximumHandedURLLength = 2048;
// The longest host name DNS can carry, in its ASCII form.
inline constexpr int maximumHandedHostLength = 253;

// Only valid http, https and mailto addresses (any letter case) with something after the scheme
// may be handed on, within the lengths above.
bool mayHandToDesktop(const QUrl& url);
// Hands `url` to the desktop's default handler through `open` when it may go; answers whether it
// was handed on. `open` defaults to QDesktopServices::openUrl.
using DesktopURLOpener = std::function<bool(const QUrl&)>;
bool openExternally(const QUrl& url, const DesktopURLOpener& open = {});

// An address as the user reads it wherever the app shows one: encoded (percent escapes, the host
// in ASCII), so a character that turns the text around or passes for another shows as its escape,
// and what is read is exactly what is copied and handed on.
QString shownAddress(const QUrl& url);

}  // namespace nimbrel::websheet
