// The in-app web sheet: a page of the settings sheet shown inside the app, with a title bar (the
// page's title and the close button), a divider and the web view (in_app_web_view.h).
//
// This folder is the only one of the app that links Qt WebEngine, and the sheet's header names
// none of it. The programs that show the sheet call prepareWebEngineSwitches()
// (web_engine_switches.h) before they make their QApplication.
#pragma once

#include <chrono>

#include <QDialog>

#include "app/web-sheet/web_link_policy.h"

class QToolButton;

namespace nimbrel::websheet {

class InAppWebView;

// How long the page (or its fallback) may take before the load counts as failed.
inline constexpr std::chrono::milliseconds webRequestTimeout{60'000};

// The sheet: the title bar (the page's title and the close button), a divider and the web view of
// at least 600 x 500. It makes its web view when it is made; closing it ends any load in progress
// without a fallback or a hand-over.
class InAppWebSheet : public QDialog {
  Q_OBJECT

 public:
  explicit InAppWebSheet(const InAppWebPage& page, QWidget* parent = nullptr,
                         DesktopURLOpener open = {},
                         std::chrono::milliseconds timeout = webRequestTimeout);

  const InAppWebPage& page() const { return page_; }
  InAppWebView* webView() const { return view_; }
  QToolButton* closeButton() const { return close_; }

 public slots:
  // Closing, by the button or by the window system, ends the load in progress.
  void done(int result) override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintCloseButton();

  InAppWebPage page_;
  QToolButton* close_ = nullptr;
  InAppWebView* view_ = nullptr;
};

}  // namespace nimbrel::websheet
