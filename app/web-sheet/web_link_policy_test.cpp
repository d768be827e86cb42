#include <gtest/gtest.h>

#include <vector>

#include "app/web-sheet/web_link_policy.h"

namespace nimbrel::websheet {
namespace {

const QUrl preferred(QStringLiteral("https://Help.Example.com/privacy/"));

TEST(WebLinkPolicy, WhichNavigationsLeaveForTheBrowser) {
  struct Case {
    const char* what;
    std::optional<QUrl> url;
    bool isLink;
    bool hasTarget;
    bool external;
  };
  const Case cases[] = {
      {"no address", std::nullopt, true, true, false},
      {"first load of another host", QUrl("https://other.example/x"), false, true, false},
      {"same host link", QUrl("https://help.example.com/terms"), true, true, false},
      {"same host in capitals", QUrl("HTTPS://HELP.EXAMPLE.COM/a"), true, true, false},
      {"other host", QUrl("https://other.example/"), true, true, true},
      {"http to other host", QUrl("http://other.example/"), true, true, true},
      {"new window on same host", QUrl("https://help.example.com/a"), true, false, true},
      {"mail link", QUrl("mailto:team@example.com"), true, true, true},
      {"telephone link", QUrl("tel:+100"), true, true, true},
      {"relative link without scheme", QUrl("page.html"), true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExternalNavigation({c.url, c.isLink, c.hasTarget}, preferred), c.external) << c.what;
  }
}

TEST(WebLinkPolicy, SameHostRules) {
  EXPECT_TRUE(isSameHost(QUrl("https://a.example/x"), QUrl("http://A.EXAMPLE/y")));
  EXPECT_TRUE(isSameHost(QUrl("file:///x"), QUrl("about:blank")));  // both without host
  EXPECT_FALSE(isSameHost(QUrl("file:///x"), QUrl("https://a.example/")));
  EXPECT_FALSE(isSameHost(QUrl("https://a.example/"), QUrl("https://b.example/")));
}

TEST(WebLinkPolicy, TheFallbackLoadsOnceAndOnlyForThePageItself) {
  const QUrl home(QStringLiteral("https://example.com/"));
  {
    WebPageFallback fallback(preferred, home);
    EXPECT_EQ(fallback.responseReceived(200, preferred), std::nullopt);
    EXPECT_EQ(fallback.responseReceived(399, preferred), std::nullopt);
    // A resource on another path that fails does not replace the page.
    EXPECT_EQ(fallback.responseReceived(404, QUrl("https://help.example.com/logo.png")), std::nullopt);
    // A cancelled load (replaced by another) never falls back.
    EXPECT_EQ(fallback.navigationFailed(cancelledNavigationCode, preferred), std::nullopt);
    // "/Privacy" is the same page as "/privacy/".
    EXPECT_EQ(fallback.responseReceived(404, QUrl("https://help.example.com/Privacy")), home);
    EXPECT_TRUE(fallback.hasLoadedFallback());
    // The fallback failing too loads nothing more.
    EXPECT_EQ(fallback.responseReceived(404, home), std::nullopt);
    EXPECT_EQ(fallback.navigationFailed(-1003, std::nullopt), std::nullopt);
  }
  {
    WebPageFallback fallback(preferred, home);
    // A failure without a known address counts as the page's own.
    EXPECT_EQ(fallback.navigationFailed(-1003, std::nullopt), home);
  }
  {
    WebPageFallback noFallback(preferred, std::nullopt);
    EXPECT_EQ(noFallback.responseReceived(500, preferred), std::nullopt);
    EXPECT_FALSE(noFallback.hasLoadedFallback());
  }
}

TEST(WebLinkPolicy, OnlyHttpHttpsAndMailtoAreHandedToTheDesktop) {
  struct Case {
    const char* url;
    bool handed;
  };
  const Case cases[] = {
      {"https://example.com/help", true},
      {"HTTP://example.com/", true},
      {"mailto:team@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tel:+100", false},
      {"x-scheme-handler://run", false},
      {"ssh://host", false},
      {"https://", false},
      {"mailto:", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::vector<QUrl> opened;
    const bool handed = openExternally(QUrl(c.url), [&](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    EXPECT_EQ(handed, c.handed) << c.url;
    EXPECT_EQ(opened.size(), c.handed ? 1u : 0u) << c.url;
  }
}

}  // namespace
}  // namespace nimbrel::websheet
