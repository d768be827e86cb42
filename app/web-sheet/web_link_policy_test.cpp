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
      // A page's script opening a window that no click asked for.
      {"new window of a script alone", QUrl("https://other.example/"), false, false, false},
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

// A host of `length` characters: labels of `label` joined by dots.
QString hostOf(int length, const QString& label = QStringLiteral("abcdefghi")) {
  QString host;
  while (host.size() < length) host += label + u'.';
  host.truncate(length);
  if (host.endsWith(u'.')) host.back() = u'x';
  return host;
}

TEST(WebLinkPolicy, OnlyHttpHttpsAndMailtoAreHandedToTheDesktop) {
  struct Case {
    QString url;
    bool handed;
  };
  const QString https = QStringLiteral("https://");
  // An address of exactly `length` characters on example.com.
  const auto ofLength = [&](int length) {
    const QString start = QStringLiteral("https://example.com/");
    return start + QString(length - start.size(), u'p');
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
      // As long as a page's address can be, and a host as long as DNS allows (253 characters,
      // counted in its ASCII form), but no longer.
      {ofLength(maximumHandedURLLength), true},
      {ofLength(maximumHandedURLLength + 1), false},
      {QStringLiteral("mailto:") + QString(maximumHandedURLLength, u'm'), false},
      {https + hostOf(253) + u'/', true},
      {https + hostOf(254) + u'/', false},
      {https + hostOf(70000) + u'/', false},
      {https + hostOf(200, QStringLiteral("b\u00fccher")) + u'/', false},  // past 253 in ASCII
      {https + QString(64, u'a') + QStringLiteral(".com/"), false},      // a label past 63
  };
  for (const Case& c : cases) {
    std::vector<QUrl> opened;
    const bool handed = openExternally(QUrl(c.url), [&](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    EXPECT_EQ(handed, c.handed) << c.url.left(80).toStdString() << " (" << c.url.size() << ")";
    EXPECT_EQ(opened.size(), c.handed ? 1u : 0u) << c.url.left(80).toStdString();
  }
}

TEST(WebLinkPolicy, AnAddressIsShownEncoded) {
  struct Case {
    const char* what;
    QString address;
    const char* shown;
  };
  const Case cases[] = {
      {"a plain address", QStringLiteral("https://example.com/releases/2.0.0"),
       "https://example.com/releases/2.0.0"},
      // The override would show "exe.1.2" reversed, as an address ending in "2.1.exe".
      {"a right-to-left override", QStringLiteral("https://example.com/dl/\u202Eexe.1.2"),
       "https://example.com/dl/%E2%80%AEexe.1.2"},
      {"user information, with an override in it",
       QStringLiteral("https://example.com\u202E@other.example/"),
       "https://example.com%E2%80%AE@other.example/"},
      {"a host in another script", QStringLiteral("https://b\u00fccher.example/x"),
       "https://xn--bcher-kva.example/x"},
      {"a space and a letter beyond ASCII in the path", QStringLiteral("https://example.com/a b\u00e9"),
       "https://example.com/a%20b%C3%A9"},
      {"a mail address", QStringLiteral("mailto:team@example.com"), "mailto:team@example.com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownAddress(QUrl(c.address)).toStdString(), c.shown) << c.what;
  }
}

}  // namespace
}  // namespace nimbrel::websheet
