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
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "app/web-sheet/in_app_web_sheet.h"
#include "app/web-sheet/in_app_web_view.h"

namespace nimbrel::websheet {
namespace {

// WebEngine's first start under a virtual display takes seconds; every wait is on a condition.
constexpr int loadWait = 60'000;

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
  std::unique_ptr<InAppWebSheet> sheet;

  SheetHarness(const InAppWebPage& page, std::chrono::milliseconds timeout = webRequestTimeout) {
    sheet = std::make_unique<InAppWebSheet>(
        page, nullptr,
        [this](const QUrl& url) {
          handed.push_back(url);
          return true;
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(h.sheet.get()));
  EXPECT_EQ(h.sheet->windowTitle(), "Terms of Use");
  EXPECT_EQ(h.sheet->closeButton()->accessibleName(), "Close Terms of Use");
  EXPECT_GE(h.view()->width(), 600);
  EXPECT_GE(h.view()->height(), 500);
  EXPECT_LT(h.sheet->closeButton()->geometry().bottom(), h.view()->geometry().top());
  QTRY_VERIFY_WITH_TIMEOUT(h.showsLoaded(site.url("/page")), loadWait);
  QTRY_COMPARE_WITH_TIMEOUT(h.view()->title(), QStringLiteral("Local page"), loadWait);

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

TEST(InAppWebSheet, ClosingDuringALoadEndsItWithoutFallback) {
  LocalSite site;
  SheetHarness h(InAppWebPage{"Terms of Use", site.url("/hang"), site.url("/home")});
  QSignalSpy loadEnds(h.view(), &InAppWebView::mainFrameLoadEnded);
  QSignalSpy fallbackLoads(h.view(), &InAppWebView::fallbackLoadStarted);
  QTRY_VERIFY_WITH_TIMEOUT(site.hits("/hang") > 0, loadWait);
  ASSERT_TRUE(h.view()->isTimingLoad());
  h.sheet->closeButton()->click();
  EXPECT_FALSE(h.view()->isTimingLoad());
  QTRY_VERIFY_WITH_TIMEOUT(!loadEnds.isEmpty(), loadWait);
  EXPECT_EQ(loadEnds.last()[0].toUrl(), site.url("/hang"));
  EXPECT_FALSE(loadEnds.last()[1].toBool());  // stopped, not failed
  EXPECT_EQ(fallbackLoads.count(), 0);
  EXPECT_FALSE(h.view()->isTimingLoad());
  EXPECT_EQ(site.hits("/home"), 0);
  EXPECT_TRUE(h.handed.empty());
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(h.sheet.get()));
    QTRY_VERIFY_WITH_TIMEOUT(h.showsLoaded(site.url("/page")), loadWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.view()->title(), QStringLiteral("Local page"), loadWait);
    QTRY_VERIFY_WITH_TIMEOUT(drawsSomething(h.view()), loadWait);
    if (&c == &cases[0]) screenshot(h.sheet.get(), "web-sheet-local-page");

    QSignalSpy handedSpy(h.view(), &InAppWebView::handedToDesktop);
    QSignalSpy loadEnds(h.view(), &InAppWebView::mainFrameLoadEnded);
    // The page must be drawn before a click can find its link: retry until something happened.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          if (handedSpy.count() > 0 || h.view()->url() != site.url("/page")) return true;
          clickLink(h.view(), c.top);
          return false;
        }(),
        loadWait);
    if (c.handed) {
      ASSERT_FALSE(h.handed.empty());
      // A retried click may hand the same link over twice, never another.
      for (const QUrl& url : h.handed) EXPECT_EQ(url.toString(), c.handed->toString());
      if (c.refusedLoadEnds) {
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(loadEnds.begin(), loadEnds.end(),
                        [&](const QList<QVariant>& end) { return end[0].toUrl() == *c.handed; }),
            loadWait);
      }
      EXPECT_EQ(h.view()->url(), site.url("/page"));
      EXPECT_FALSE(h.view()->hasLoadedFallback());
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(h.showsLoaded(site.url("/other")), loadWait);
      QTRY_COMPARE_WITH_TIMEOUT(h.view()->title(), QStringLiteral("Other page"), loadWait);
      EXPECT_TRUE(h.handed.empty());
    }
  }
  EXPECT_EQ(site.hits("/page", "localhost"), 0);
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
      // The server never answers: the time-out ends the page's load, whatever the clock says.
      {"no answer in time", site.url("/hang"), site.url("/home"), std::chrono::milliseconds(200),
       site.url("/home"), "Home page", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int termsHits = site.hits("/terms") + site.hits("/terms", "localhost");
    SheetHarness h(InAppWebPage{"Terms of Use", c.page, c.fallback}, c.timeout);
    QSignalSpy fallbackLoads(h.view(), &InAppWebView::fallbackLoadStarted);
    QTRY_VERIFY_WITH_TIMEOUT(h.showsLoaded(c.shown), loadWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.view()->title(), c.title, loadWait);
    QTRY_VERIFY_WITH_TIMEOUT(drawsSomething(h.view()), loadWait);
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
