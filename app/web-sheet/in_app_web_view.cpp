#include "app/web-sheet/in_app_web_view.h"

#include <utility>

#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>

#include "app/web-sheet/link_address_dialog.h"

namespace nimbrel::websheet {
namespace {

// The view's page asks the view about every navigation it is about to make.
class PolicyPage : public QWebEnginePage {
 public:
  explicit PolicyPage(InAppWebView* view) : QWebEnginePage(view), view_(view) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
    WebNavigationAction action;
    if (!url.isEmpty()) action.url = url;
    action.isLinkActivation = type == NavigationTypeLinkClicked;
    // A link that asks for a new window never reaches this point: it arrives as a new-window
    // request (handleNewWindowRequest).
    return view_->decideNavigation(action);
  }

 private:
  InAppWebView* view_;
};

}  // namespace

InAppWebView::InAppWebView(QUrl preferredURL, std::optional<QUrl> fallbackURL, DesktopURLOpener open,
                           std::chrono::milliseconds timeout, QWidget* parent)
    : QWebEngineView(parent),
      preferredURL_(std::move(preferredURL)),
      fallback_(preferredURL_, std::move(fallbackURL)),
      open_(std::move(open)) {
  auto* page = new PolicyPage(this);
  setPage(page);
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) {
            handleNewWindowRequest(request.requestedUrl(), request.isUserInitiated());
          });
  connect(page, &QWebEnginePage::loadingChanged, this, &InAppWebView::loadingChanged);
  timeout_.setSingleShot(true);
  timeout_.setInterval(timeout);
  connect(&timeout_, &QTimer::timeout, this, &InAppWebView::requestTimedOut);
  loadWithTimeout(preferredURL_);
}

bool InAppWebView::decideNavigation(const WebNavigationAction& action) {
  if (!isExternalNavigation(action, preferredURL_)) return true;
  openOrShowAddress(*action.url, open_, this);
  emit handedToDesktop(*action.url);
  return false;
}

void InAppWebView::handleNewWindowRequest(const QUrl& url, bool userInitiated) {
  // Left unanswered, the request makes no window: the view's createWindow() gives none. A page
  // may call window.open from its script as often as it likes; only a window the user asked for
  // reaches the desktop (the navigation rule counts no other as a link activation).
  if (url.isEmpty()) return;
  decideNavigation({url, userInitiated, false});
}

void InAppWebView::cancelLoad() {
  timeout_.stop();
  stop();
}

void InAppWebView::loadWithTimeout(const QUrl& url) {
  // The time-out is armed when WebEngine reports the load's start (below), not here: a fresh
  // engine can take a while to begin, and a time-out that fired before then would load the
  // fallback while WebEngine still goes on to begin this load, which drops the fallback's.
  loading_ = url;
  timeout_.stop();
  load(url);
}

void InAppWebView::loadingChanged(const QWebEngineLoadingInfo& info) {
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
    // Links and redirects within the site start loads of their own; each gets the full time.
    loading_ = info.url();
    timeout_.start();
    return;
  }
  timeout_.stop();
  const bool failed = info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
  emit mainFrameLoadEnded(info.url(), failed);
  // WebEngine reports the answer's HTTP status in its own domain, for answers with a page too.
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain && info.errorCode() >= 400) {
    loadFallback(fallback_.responseReceived(info.errorCode(), info.url()));
    return;
  }
  const std::optional<QUrl> url = info.url().isEmpty() ? std::nullopt : std::optional<QUrl>(info.url());
  if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) {
    // A load replaced by another, refused by decideNavigation(), ended by closing, or one that
    // turned into a download or an empty answer: the rule's cancellation, whatever code came with it.
    loadFallback(fallback_.navigationFailed(cancelledNavigationCode, url));
  } else if (failed) {
    loadFallback(fallback_.navigationFailed(info.errorCode(), url));
  }
}

void InAppWebView::requestTimedOut() {
  const std::optional<QUrl> fallback = fallback_.navigationFailed(
      timedOutNavigationCode, loading_.isEmpty() ? std::nullopt : std::optional<QUrl>(loading_));
  if (fallback) {
    loadFallback(fallback);
  } else {
    // Without a fallback the page stays as WebEngine leaves a stopped load.
    stop();
  }
}

void InAppWebView::loadFallback(const std::optional<QUrl>& fallback) {
  if (!fallback) return;
  emit fallbackLoadStarted(*fallback);
  loadWithTimeout(*fallback);
}

}  // namespace nimbrel::websheet
