/*
 * Decides which navigations leave the sheet, which address replaces a failing page, and what may
 * reach the desktop. Failures reported by status or by error code both end in tryFallback, which
 * keeps the only state that changes; openExternally asks mayHandToDesktop before it opens
 * anything.
 */
#include "app/web-sheet/web_link_policy.h"

#include <QDesktopServices>

namespace nimbrel::websheet {
namespace {

// Strips all slashes at both ends, so "/privacy/" gives "privacy", and "/" gives the same empty
// string as no path.
QString trimmedPath(const QUrl& url) {
  QString path = url.path(QUrl::FullyDecoded);
  while (path.startsWith(u'/')) path.remove(0, 1);
  while (path.endsWith(u'/')) path.chop(1);
  return path;
}

}  // namespace

bool isSameHost(const QUrl& a, const QUrl& b) {
  const QString hostA = a.host(QUrl::FullyDecoded);
  const QString hostB = b.host(QUrl::FullyDecoded);
  if (hostA.isEmpty() || hostB.isEmpty()) return hostA.isEmpty() && hostB.isEmpty();
  return hostA.compare(hostB, Qt::CaseInsensitive) == 0;
}

bool isExternalNavigation(const WebNavigationAction& action, const QUrl& preferredURL) {
  if (!action.url) return false;
  if (!action.isLinkActivation) return false;
  // Comes before the host check, so a clicked link asking for a new window leaves even when its
  // host is the preferred one.
  if (!action.hasTargetFrame) return true;
  const QString scheme = action.url->scheme().toLower();
  if (scheme.isEmpty()) return false;
  if (scheme == u"http" || scheme == u"https") return !isSameHost(*action.url, preferredURL);
  return true;
}

bool belongsToPreferredPage(const std::optional<QUrl>& failingURL, const QUrl& preferredURL) {
  if (!failingURL) return true;
  return trimmedPath(*failingURL).compare(trimmedPath(preferredURL), Qt::CaseInsensitive) == 0;
}

WebPageFallback::WebPageFallback(QUrl preferredURL, std::optional<QUrl> fallbackURL)
    : preferredURL_(std::move(preferredURL)), fallbackURL_(std::move(fallbackURL)) {}

std::optional<QUrl> WebPageFallback::tryFallback(const std::optional<QUrl>& failingURL) {
  if (!fallbackURL_ || hasLoadedFallback_) return std::nullopt;
  if (!belongsToPreferredPage(failingURL, preferredURL_)) return std::nullopt;
  // Set before the address is handed out, so a failure of the fallback itself finds the flag and
  // cannot start a loop.
  hasLoadedFallback_ = true;
  return fallbackURL_;
}

std::optional<QUrl> WebPageFallback::responseReceived(int httpStatus,
                                                      const std::optional<QUrl>& responseURL) {
  if (httpStatus < 400) return std::nullopt;
  return tryFallback(responseURL);
}

std::optional<QUrl> WebPageFallback::navigationFailed(int errorCode,
                                                      const std::optional<QUrl>& failingURL) {
  if (errorCode == cancelledNavigationCode) return std::nullopt;
  return tryFallback(failingURL);
}

bool mayHandToDesktop(const QUrl& url) {
  // The length is taken after encoding, where a character can grow: "é" in a path counts as the
  // six bytes of "%C3%A9".
  if (!url.isValid() || url.toEncoded().size() > maximumHandedURLLength) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"mailto") return !url.path().isEmpty();
  if (scheme == u"http" || scheme == u"https") {
    // Measured in ASCII form, which is longer for a host in another script; 253 characters pass
    // and 254 do not.
    const QString host = url.host(QUrl::FullyEncoded);
    return !host.isEmpty() && host.size() <= maximumHandedHostLength;
  }
  return false;
}

bool openExternally(const QUrl& url, const DesktopURLOpener& open) {
  if (!mayHandToDesktop(url)) return false;
  // An empty `open` selects the desktop's own opener; either way its answer is returned.
  return open ? open(url) : QDesktopServices::openUrl(url);
}

QString shownAddress(const QUrl& url) { return url.toString(QUrl::FullyEncoded); }

}  // namespace nimbrel::websheet
