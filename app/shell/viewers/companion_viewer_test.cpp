/*
 * Runs the companion viewer hand-over through a table of outcomes, with the lookup, the launch and
 * the browser replaced by recording lambdas. Each case fills fresh services, makes one call and
 * compares what was launched, what was opened and whether the address dialog appeared. One window
 * is shared by the cases, so a dialog has to be removed before the next case looks for its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <QLineEdit>
#include <QWidget>

#include "app/shell/sheets/about_sheet.h"
#include "app/shell/viewers/companion_viewer.h"
#include "app/web-sheet/link_address_dialog.h"

namespace nimbrel::shell {
namespace {

TEST(CompanionViewer, HandsTheStandardizedFileOverOrFallsBackToTheHomePageWhenThereIsOne) {
  const QUrl home(QStringLiteral("https://studio.example.org/"));
  struct Case {
    const char* name;
    std::optional<QString> located;
    bool starts;
    QUrl fallbackPage;
    bool launched;
    bool fallback;
    bool browserOpens = true;
  };
  // The columns are inputs first (located, starts, fallbackPage), then expectations (launched,
  // fallback), then browserOpens, an input that defaults to true. "Launched" means the launch was
  // tried, so a program that fails to start has both expectations true.
  const std::vector<Case> cases{
      {"installed and started", QStringLiteral("/usr/bin/nimbrel-viewer"), true, home, true, false},
      {"not installed", std::nullopt, true, home, false, true},
      {"installed but failing to start", QStringLiteral("/usr/bin/nimbrel-viewer"), false, home, true, true},
      // A build without a home page opens no empty or made-up address.
      {"failing to start, no home page", QStringLiteral("/usr/bin/nimbrel-viewer"), false, QUrl(), true, false},
      // The home page no browser took is shown for copying, over the window that asked.
      {"not installed, no browser", std::nullopt, true, home, false, true, false},
  };
  QWidget window;
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<QString, QStringList>> launches;
    std::vector<QUrl> opened;
    CompanionViewerServices services;
    services.locate = [&] { return c.located; };
    services.launch = [&](const QString& program, const QStringList& arguments) {
      launches.emplace_back(program, arguments);
      return c.starts;
    };
    services.openURL = [&](const QUrl& url) {
      opened.push_back(url);
      return c.browserOpens;
    };
    // Engaged in each case, even with an empty QUrl, so the case without a home page does not slip
    // through to the build's own.
    services.fallbackPage = c.fallbackPage;
    EXPECT_EQ(isCompanionViewerInstalled(services), c.located.has_value());
    openInCompanionViewer("/work/space/Garden/./Splats/../Splats/run 1/model.rad", services, &window);
    // ASSERT rather than EXPECT, because launches[0] is read next and must exist.
    ASSERT_EQ(launches.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(launches[0].first, *c.located);
      // One argument, the file itself, standardized; no shell sees it.
      EXPECT_EQ(launches[0].second, QStringList{QStringLiteral("/work/space/Garden/Splats/run 1/model.rad")});
    }
    ASSERT_EQ(opened.size(), c.fallback ? 1u : 0u);
    if (c.fallback) {
      EXPECT_EQ(opened[0], home);
    }
    auto* dialog = window.findChild<websheet::LinkAddressDialog*>();
    ASSERT_EQ(dialog != nullptr, c.fallback && !c.browserOpens);
    if (dialog) {
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_EQ(dialog->addressField()->text(), QStringLiteral("https://studio.example.org/"));
      // Left alive, it would stay a child of the shared window and be found by a later case's
      // search.
      delete dialog;
    }
  }
  // The app's own fallback is the build's home page, which only a packager sets.
  EXPECT_EQ(companionAppFallbackPageURL(), AboutAddresses::configured().productHomePage);
  if (!companionAppFallbackPageURL().isEmpty()) {
    EXPECT_TRUE(mayHandToDesktop(companionAppFallbackPageURL()));
  }
}

}  // namespace
}  // namespace nimbrel::shell
