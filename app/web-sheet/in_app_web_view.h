// The web view of the in-app web sheet (Qt WebEngine): it keeps to the site of the page it was
// opened for. Links to other sites, links that ask for a new window and links of other schemes go
// to the desktop's default handler when the user clicked them; a page that cannot be loaded in
// time, or that the server answers with an error status, is replaced by its fallback page, once.
// Everything runs on the UI thread.
#pragma once

#include <chrono>
#include <optional>

#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include "app/web-sheet/in_app_web_sheet.h"
#include "app/web-sheet/web_link_policy.h"

class QWebEngineLoadingInfo;

namespace nimbrel::websheet {

// The failure code a load that ran out of time reports (the network stack's own "timed out").
inline constexpr int timedOutNavigationCode = -7;

// The web view of one presentation: opened for `preferredURL`, whose host is the site that stays
// in the view, with the one-shot `fallbackURL`.
class InAppWebView : public QWebEngineView {
  Q_OBJECT

 public:
  // `open` takes the addresses that leave the view (the desktop's default handler when empty);
  // `timeout` is the request time-out of the page and of its fallback.
  InAppWebView(QUrl preferredURL, std::optional<QUrl> fallbackURL, DesktopURLOpener open = {},
               std::chrono::milliseconds timeout = webRequestTimeout, QWidget* parent = nullptr);

  const QUrl& preferredURL() const { return preferredURL_; }
  bool hasLoadedFallback() const { return fallback_.hasLoadedFallback(); }

  // The navigation rule, as the view's page applies it; answers whether the view may go there.
  bool decideNavigation(const WebNavigationAction& action);
  // A request for a new window, as a link activation when the user's click or key asked for it:
  // then its address goes to the default handler; one a page's script made on its own goes
  // nowhere. No view is made either way.
  void handleNewWindowRequest(const QUrl& url, bool userInitiated);
  // Ends the load in progress, if any, with no fallback: the sheet is going away.
  void cancelLoad();
  // Whether a load is being timed (a page or its fallback is on its way).
  bool isTimingLoad() const { return timeout_.isActive(); }

 signals:
  // The fallback page started loading in place of the page.
  void fallbackLoadStarted(const QUrl& fallbackURL);
  // An address left the view for the default handler (whether or not one took it).
  void handedToDesktop(const QUrl& url);
  // A main-frame load ended: loaded (whatever the status), failed or stopped.
  void mainFrameLoadEnded(const QUrl& url, bool failed);

 private:
  void loadWithTimeout(const QUrl& url);
  void loadingChanged(const QWebEngineLoadingInfo& info);
  void requestTimedOut();
  void loadFallback(const std::optional<QUrl>& fallback);

  QUrl preferredURL_;
  WebPageFallback fallback_;
  DesktopURLOpener open_;
  QTimer timeout_;
  QUrl loading_;  // the main-frame address whose load the time-out guards
};

}  // namespace nimbrel::websheet
