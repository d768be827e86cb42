// The web sheet against a local HTTP server on 127.0.0.1. "Another host" is the same server named
// "localhost": a different host to the sheet, no outside network needed.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "app/web-sheet/in_app_web_sheet.h"
#include "app/web-sheet/in_app_web_view.h"
#include "app/web-sheet/link_address_dialog.h"
#include "app/base/test_support.h"

namespace nimbrel::websheet {
namespace {

// WebEngine's first start under a virtual display takes seconds; every wait is on a condition.
constexpr int loadWait = 60'000;

// Processes events until `condition` holds; false when it still does not after loadWait. (Qt's
// QTRY_ macros would only return from the test when they fail, which GoogleTest takes as a pass.)
template <typename Condition>
bool eventually(Condition condition) {
  return QTest::qWaitFor(condition, loadWait);
}

class LocalSite {
 public:
  LocalSite() {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      const std::lock_guard lock(mutex_);
      ++hits_[request.get_header_value("Host") + request.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto page = [](const char* title, const std::string& body) {
      return "<!doctype html><html><head><title>" + std::string(title) +
             "</title><style>body{margin:0;font:18px sans-serif} h1{margin:16px 20px} "
             "a{position:absolute;left:20px;width:320px;height:40px;display:block}</style></head>"
             "<body><h1>" + title + "</h1>" + body + "</body></html>";
    };
    server_.Get("/page", [this, page](const httplib::Request&, httplib::Response& response) {
      // The other host's link has this page's own path: its refused load must not count as this
      // page failing.
      const std::string away = "http://localhost:" + std::to_string(port_) + "/page";
      response.set_content(
          page("Local page",
               "<a id='same' style='top:100px' href='/other'>Another page of this site</a>"
               "<a id='away' style='top:160px' href='" + away + "'>A page of another host</a>"
               "<a id='blank' style='top:220px' href='/other' target='_blank'>A new window</a>"
               "<a id='mail' style='top:280px' href='mailto:team@example.com'>Mail</a>"),
          "text/html");
    });
    // A page whose script asks for 20 windows as it loads, no click asking for any; its title
    // says when the script has run.
    server_.Get("/popups", [page](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          page("Popups",
               "<a id='blank' style='top:220px' href='/other' target='_blank'>A new window</a>"
               "<script>for (let i = 0; i < 20; ++i) window.open('/other?popup=' + i);"
               "document.title = 'Popups asked for';</script>"),
          "text/html");
    });
    server_.Get("/other", [page](const httplib::Request&, httplib::Response& response) {
      response.set_content(page("Other page", "<p>Still in the sheet.</p>"), "text/html");
    });
    server_.Get("/home", [page](const httplib::Request&, httplib::Response& response) {
      response.set_content(page("Home page", "<p>The fallback page.</p>"), "text/html");
    });
    // Every other address answers 404 with a page of its own.
    server_.set_error_handler([page](const httplib::Request&, httplib::Response& response) {
      response.set_content(page("Not here", "<p>404</p>"), "text/html");
    });
    // Answers that end the navigation without a page: WebEngine stops the load.
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
    });
    server_.Get("/download", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=terms.bin");
      response.set_content("terms", "application/octet-stream");
    });
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      response.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind_to_any_port on: a request made before the loop runs waits.
  }

  ~LocalSite() {
    {
      const std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  QUrl url(const std::string& path, const char* host = "127.0.0.1") const {
    return QUrl(QString::fromStdString("http://" + std::string(host) + ":" + std::to_string(port_) + path));
  }
  int hits(const std::string& path, const char* host = "127.0.0.1") {
    const std::lock_guard lock(mutex_);
    return hits_[std::string(host) + ":" + std::to_string(port_) + path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::map<std::string, int> hits_;
};

std::filesystem::path screenshot(QWidget* widget, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "screenshots";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (name + ".png");
  QApplication::processEvents();
  widget->grab().save(QString::fromStdString(file.string()));
  return file;
}

// The whole screen, with every window as it is shown on it.
void screenshotOfScreen(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "screenshots";
  std::filesystem::create_directories(folder);
  QApplication::processEvents();
  QGuiApplication::primaryScreen()->grabWindow(0).save(
      QString::fromStdString((folder / (name + ".png")).string()));
}

// Whether the view shows more than a blank page: WebEngine draws a while after a load ends.
bool drawsSomething(QWidget* view) {
  const QImage image = view->grab().toImage();
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4)
      if (qGray(image.pixel(x, y)) < 128) return true;
  return false;
}

struct SheetHarness {
  std::vector<QUrl> handed;  // what reached the desktop's handler
  bool browserOpens = true;  // what the desktop answers
  std::unique_ptr<InAppWebSheet> sheet;

  SheetHarness(const InAppWebPage& page, std::chrono::milliseconds timeout = webRequestTimeout) {
    sheet = std::make_unique<InAppWebSheet>(
        page, nullptr,
        [this](const QUrl& url) {
          handed.push_back(url);
          return browserOpens;
        },
        timeout);
    sheet->show();
  }
  InAppWebView* view() const { return sheet->webView(); }
  bool showsLoaded(const QUrl& url) const {
    return view()->url() == url && !view()->page()->isLoading();
  }
};

TEST(InAppWebSheet, LaysOutTheTitleBarAndCloses) {
  LocalSite site;
  SheetHarness h(InAppWebPage{"Terms of Use", site.url("/page"), std::nullopt});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(h.sheet.get(), base::testing::kWindowWaitMs));
  EXPECT_EQ(h.sheet->windowTitle(), "Terms of Use");
  EXPECT_EQ(h.sheet->closeButton()->accessibleName(), "Close Terms of Use");
  EXPECT_GE(h.view()->width(), 600);
  EXPECT_GE(h.view()->height(), 500);
  EXPECT_LT(h.sheet->closeButton()->geometry().bottom(), h.view()->geometry().top());
  ASSERT_TRUE(eventually([&] { return h.showsLoaded(site.url("/page")); }));
  ASSERT_TRUE(eventually([&] { return h.view()->title() == QStringLiteral("Local page"); }))
      << qPrintable(h.view()->title());

  QSignalSpy finished(h.sheet.get(), &QDialog::finished);
  h.sheet->closeButton()->click();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(h.sheet->isVisible());
  EXPECT_TRUE(h.handed.empty());
}

// Clicks a link of the local page where its style puts it.
void clickLink(InAppWebView* view, int top) {
  QWidget* surface = view->focusProxy() ? view->focusProxy() : view;
  QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(60, top + 20));
}

// Clicks the link until the view has handed something to the desktop or left the page: the page
// must be drawn before a click can find its link. Each click is given a moment to act before the
// next, since clicks in quick succession only add up to one multiple click, which a fresh
// WebEngine never follows; and once a load started, a further click would only restart it.
void clickLinkUntilItActs(SheetHarness& h, const QUrl& page, int top) {
  QSignalSpy handedSpy(h.view(), &InAppWebView::handedToDesktop);
  QSignalSpy loadStarts(h.view(), &QWebEngineView::loadStarted);
  const auto clicked = [&] { return handedSpy.count() > 0 || loadStarts.count() > 0; };
  constexpr int pause = 300;
  for (int waited = 0; waited < loadWait && !clicked(); waited += pause) {
    clickLink(h.view(), top);
    if (QTest::qWaitFor(clicked, pause)) break;
  }
  ASSERT_TRUE(clicked());
  ASSERT_TRUE(eventually([&] { return handedSpy.count() > 0 || h.view()->url() != page; }));
}

void waitForLocalPage(SheetHarness& h, const QUrl& page, const QString& title = QStringLiteral("Local page")) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(h.sheet.get(), base::testing::kWindowWaitMs));
  ASSERT_TRUE(eventually([&] { return h.showsLoaded(page); }))
      << qPrintable(h.view()->url().toString()) << (h.view()->page()->isLoading() ? ", loading" : "");
  ASSERT_TRUE(eventually([&] { return h.view()->title() == title; })) << qPrintable(h.view()->title());
  ASSERT_TRUE(eventually([&] { return drawsSomething(h.view()); }));
}

TEST(InAppWebSheet, ClosingDuringALoadEndsItWithoutFallback) {
  LocalSite site;
  SheetHarness h(InAppWebPage{"Terms of Use", site.url("/hang"), site.url("/home")});
  QSignalSpy loadEnds(h.view(), &InAppWebView::mainFrameLoadEnded);
  QSignalSpy fallbackLoads(h.view(), &InAppWebView::fallbackLoadStarted);
  ASSERT_TRUE(eventually([&] { return site.hits("/hang") > 0; }));
  ASSERT_TRUE(eventually([&] { return h.view()->isTimingLoad(); }));
  h.sheet->closeButton()->click();
  EXPECT_FALSE(h.view()->isTimingLoad());
  ASSERT_TRUE(eventually([&] { return !loadEnds.isEmpty(); }));
  EXPECT_EQ(loadEnds.last()[0].toUrl(), site.url("/hang"));
  EXPECT_FALSE(loadEnds.last()[1].toBool());  // stopped, not failed
  EXPECT_EQ(fallbackLoads.count(), 0);
  EXPECT_FALSE(h.view()->isTimingLoad());
  EXPECT_EQ(site.hits("/home"), 0);
  EXPECT_TRUE(h.handed.empty());
}

// WebEngine reports each of these as a stopped load of the page itself: a cancellation, which
// never loads the fallback.
TEST(InAppWebSheet, AStoppedLoadOfThePageNeverFallsBack) {
  LocalSite site;
  struct Case {
    const char* what;
    const char* path;
    bool stopByView;
  };
  const Case cases[] = {
      {"an answer without content", "/empty", false},
      {"an answer that is a download", "/download", false},
      {"stopped while the server is silent", "/hang", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int hits = site.hits(c.path);
    SheetHarness h(InAppWebPage{"Terms of Use", site.url(c.path), site.url("/home")});
    QSignalSpy loadEnds(h.view(), &InAppWebView::mainFrameLoadEnded);
    QSignalSpy fallbackLoads(h.view(), &InAppWebView::fallbackLoadStarted);
    ASSERT_TRUE(eventually([&] { return site.hits(c.path) > hits; }));
    if (c.stopByView) h.view()->stop();
    ASSERT_TRUE(eventually([&] { return !loadEnds.isEmpty(); }));
    EXPECT_EQ(loadEnds.last()[0].toUrl(), site.url(c.path));
    EXPECT_FALSE(loadEnds.last()[1].toBool());  // stopped, not failed
    EXPECT_FALSE(h.view()->isTimingLoad());
    EXPECT_EQ(fallbackLoads.count(), 0);
    EXPECT_FALSE(h.view()->hasLoadedFallback());
    EXPECT_TRUE(h.handed.empty());
  }
  EXPECT_EQ(site.hits("/home"), 0);
}

TEST(InAppWebSheet, LinksOfTheSiteStayAndOthersGoToTheDesktop) {
  LocalSite site;
  struct Case {
    const char* what;
    int top;
    std::optional<QUrl> handed;  // none: the view follows the link
    bool refusedLoadEnds;        // WebEngine reports the refused navigation's end as a load's
  };
  const Case cases[] = {
      {"another host", 160, site.url("/page", "localhost"), true},
      {"a new window on the same host", 220, site.url("/other"), false},
      {"a mail address", 280, QUrl("mailto:team@example.com"), true},
      {"another page of the same host", 100, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sheet of its own per case: a click retried below may still be on its way when the case
    // ends, and it must not land in the next case's list.
    SheetHarness h(InAppWebPage{"Help Center", site.url("/page"), site.url("/home")});
    ASSERT_NO_FATAL_FAILURE(waitForLocalPage(h, site.url("/page")));
    if (&c == &cases[0]) screenshot(h.sheet.get(), "web-sheet-local-page");

    QSignalSpy loadEnds(h.view(), &InAppWebView::mainFrameLoadEnded);
    ASSERT_NO_FATAL_FAILURE(clickLinkUntilItActs(h, site.url("/page"), c.top));
    if (c.handed) {
      ASSERT_FALSE(h.handed.empty());
      // A retried click may hand the same link over twice, never another.
      for (const QUrl& url : h.handed) EXPECT_EQ(url.toString(), c.handed->toString());
      if (c.refusedLoadEnds) {
        ASSERT_TRUE(eventually([&] {
          return std::any_of(loadEnds.begin(), loadEnds.end(),
                             [&](const QList<QVariant>& end) { return end[0].toUrl() == *c.handed; });
        }));
      }
      EXPECT_EQ(h.view()->url(), site.url("/page"));
      EXPECT_FALSE(h.view()->hasLoadedFallback());
      // The desktop took it: nothing is shown.
      EXPECT_EQ(h.sheet->findChild<LinkAddressDialog*>(), nullptr);
    } else {
      ASSERT_TRUE(eventually([&] { return h.showsLoaded(site.url("/other")); }));
      ASSERT_TRUE(eventually([&] { return h.view()->title() == QStringLiteral("Other page"); }))
          << qPrintable(h.view()->title());
      EXPECT_TRUE(h.handed.empty());
    }
  }
  EXPECT_EQ(site.hits("/page", "localhost"), 0);
}

TEST(InAppWebSheet, WithoutABrowserALinkShowsItsAddressToCopy) {
  LocalSite site;
  struct Case {
    const char* what;
    int top;
    QUrl address;
  };
  const Case cases[] = {
      {"another host", 160, site.url("/page", "localhost")},
      {"a new window on the same host", 220, site.url("/other")},
      {"a mail address", 280, QUrl("mailto:team@example.com")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SheetHarness h(InAppWebPage{"Help Center", site.url("/page"), site.url("/home")});
    h.browserOpens = false;
    ASSERT_NO_FATAL_FAILURE(waitForLocalPage(h, site.url("/page")));
    ASSERT_NO_FATAL_FAILURE(clickLinkUntilItActs(h, site.url("/page"), c.top));
    ASSERT_FALSE(h.handed.empty());
    // Over the sheet, which stays on its page; a retried click shows its address in the same one.
    ASSERT_TRUE(eventually([&] { return !h.sheet->findChildren<LinkAddressDialog*>().isEmpty(); }));
    const QList<LinkAddressDialog*> dialogs = h.sheet->findChildren<LinkAddressDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    LinkAddressDialog* dialog = dialogs.first();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Open in Browser");
    EXPECT_EQ(dialog->addressField()->text(), c.address.toString());
    QGuiApplication::clipboard()->clear();
    dialog->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.address.toString());
    if (&c == &cases[0]) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, base::testing::kWindowWaitMs));
      screenshot(dialog, "web-sheet-link-without-browser");
      screenshotOfScreen("web-sheet-link-without-browser-screen");
    }
    EXPECT_EQ(h.view()->url(), site.url("/page"));
    EXPECT_FALSE(h.view()->hasLoadedFallback());
    for (LinkAddressDialog* open : dialogs) open->close();
    ASSERT_TRUE(eventually([&] { return h.sheet->findChildren<LinkAddressDialog*>().isEmpty(); }));
  }
  EXPECT_EQ(site.hits("/page", "localhost"), 0);
}

// A page may call window.open from its script as often as it likes: only the window a click asked
// for reaches the desktop, and without a browser one dialog shows its address.
TEST(InAppWebSheet, OnlyAWindowTheUserAskedForLeavesTheSheet) {
  LocalSite site;
  for (const bool browserOpens : {true, false}) {
    SCOPED_TRACE(browserOpens ? "with a browser" : "without a browser");
    SheetHarness h(InAppWebPage{"Help Center", site.url("/popups"), site.url("/home")});
    h.browserOpens = browserOpens;
    ASSERT_NO_FATAL_FAILURE(waitForLocalPage(h, site.url("/popups"), QStringLiteral("Popups asked for")));
    ASSERT_NO_FATAL_FAILURE(clickLinkUntilItActs(h, site.url("/popups"), 220));
    // The script's windows were asked for before the click: none of them came through.
    ASSERT_FALSE(h.handed.empty());
    for (const QUrl& url : h.handed) {
      EXPECT_EQ(url.toString().toStdString(), site.url("/other").toString().toStdString());
    }
    EXPECT_EQ(h.view()->url(), site.url("/popups"));
    if (browserOpens) {
      EXPECT_EQ(h.sheet->findChild<LinkAddressDialog*>(), nullptr);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !h.sheet->findChildren<LinkAddressDialog*>().isEmpty(); }));
    const QList<LinkAddressDialog*> dialogs = h.sheet->findChildren<LinkAddressDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.first()->addressField()->text(), site.url("/other").toString());
    dialogs.first()->close();
    ASSERT_TRUE(eventually([&] { return h.sheet->findChildren<LinkAddressDialog*>().isEmpty(); }));
  }
  EXPECT_EQ(site.hits("/other"), 0);
}

TEST(InAppWebSheet, AFailingPageLoadsItsFallbackOnceAndNeverTwice) {
  LocalSite site;
  // A port nothing listens on any more.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const QUrl closedPort(QStringLiteral("http://127.0.0.1:%1/terms").arg(closed.serverPort()));
  closed.close();
  struct Case {
    const char* what;
    QUrl page;
    std::optional<QUrl> fallback;
    std::chrono::milliseconds timeout;
    QUrl shown;
    QString title;
    int fallbackLoads;
  };
  const std::chrono::milliseconds full = webRequestTimeout;
  const Case cases[] = {
      {"404 with a fallback", site.url("/terms"), site.url("/home"), full, site.url("/home"),
       "Home page", 1},
      // The fallback's path is the page's own, so only the one-shot rule stops a second load.
      {"404 whose fallback answers 404 too", site.url("/terms"), site.url("/terms", "localhost"), full,
       site.url("/terms", "localhost"), "Not here", 1},
      {"404 without a fallback", site.url("/terms"), std::nullopt, full, site.url("/terms"),
       "Not here", 0},
      {"no server", closedPort, site.url("/home"), full, site.url("/home"), "Home page", 1},
      // The server never answers: the time-out, counted from the load's start, ends it. It is
      // the fallback's time-out too, so it leaves the local server's answer ample time.
      {"no answer in time", site.url("/hang"), site.url("/home"), std::chrono::milliseconds(3000),
       site.url("/home"), "Home page", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int termsHits = site.hits("/terms") + site.hits("/terms", "localhost");
    SheetHarness h(InAppWebPage{"Terms of Use", c.page, c.fallback}, c.timeout);
    QSignalSpy fallbackLoads(h.view(), &InAppWebView::fallbackLoadStarted);
    ASSERT_TRUE(eventually([&] { return h.showsLoaded(c.shown); }))
        << qPrintable(h.view()->url().toString());
    ASSERT_TRUE(eventually([&] { return h.view()->title() == c.title; }))
        << qPrintable(h.view()->title());
    ASSERT_TRUE(eventually([&] { return drawsSomething(h.view()); }));
    EXPECT_EQ(fallbackLoads.count(), c.fallbackLoads);
    EXPECT_EQ(h.view()->hasLoadedFallback(), c.fallbackLoads > 0);
    EXPECT_TRUE(h.handed.empty());
    if (c.page == site.url("/terms")) {
      // The page and, for the 404 fallback, the fallback on the same path: each asked for once.
      EXPECT_EQ(site.hits("/terms") + site.hits("/terms", "localhost") - termsHits,
                1 + (c.fallback && c.fallback->host() == "localhost"));
    }
    if (c.page == site.url("/terms") && c.fallback == site.url("/home"))
      screenshot(h.sheet.get(), "web-sheet-fallback-page");
  }
}

}  // namespace
}  // namespace nimbrel::websheet
