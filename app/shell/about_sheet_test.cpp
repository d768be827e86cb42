/*
 * Checks the sheet's version text and row table as plain data, then drives a live AboutSheet over
 * a model in a fake world. The sheet reaches that model only through the callbacks the harness
 * passes in, and pages it opens are recorded in a list and not sent to a browser. When a step
 * starts or ends behind the sheet's back, the tests call refresh() before they look at its
 * widgets.
 */
#include <gtest/gtest.h>

#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "app/model/model_test_support.h"
#include "app/shell/about_sheet.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

TEST(AboutSheet, VersionTextFallsBackStepByStep) {
  struct Case {
    const char* shortVersion;
    const char* build;
    const char* expected;
  };
  // The four cases cover each mix of present and empty: both parts are joined, one part stands
  // alone, and with neither the text is "1.0".
  const Case cases[] = {
      {"2.1", "130", "2.1 (130)"},
      {"2.1", "", "2.1"},
      {"", "130", "130"},
      {"", "", "1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(appVersionText(c.shortVersion, c.build), c.expected);
  // The program's own version is the one the build set.
  EXPECT_TRUE(appVersionText().startsWith(QStringLiteral(NIMBREL_STUDIO_VERSION)));
}

TEST(AboutSheet, RowsInOrderWithTheirActions) {
  const auto& rows = aboutSheetRows();
  ASSERT_EQ(rows.size(), 5u);
  const char* titles[] = {"Discord", "Help Center", "Credits", "Terms of Use", "Privacy Policy"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_TRUE(rows[i].showsChevron);
    EXPECT_FALSE(rows[i].trailing);
    // Asserted and not just expected, because the lines after the loop dereference these actions.
    ASSERT_TRUE(rows[i].action);
  }
  // std::get throws if the variant holds another type, so these lines also check which rows carry
  // a plain address and which an in-app page.
  EXPECT_EQ(std::get<QUrl>(*rows[0].action), AboutAddresses::contactPage());
  const auto& help = std::get<InAppWebPage>(*rows[1].action);
  EXPECT_EQ(help.url, AboutAddresses::contactPage());
  EXPECT_FALSE(help.fallbackURL);
  EXPECT_FALSE(std::get<InAppWebPage>(*rows[2].action).fallbackURL);
  // Unlike the Help Center and Credits rows above, this one must name a page to fall back on.
  EXPECT_EQ(std::get<InAppWebPage>(*rows[3].action).fallbackURL, AboutAddresses::productHomePage());
  EXPECT_EQ(std::get<InAppWebPage>(*rows[4].action).title, "Privacy Policy");
  EXPECT_EQ(rows[0].icon.nameFor(false), "chat.bubble.black");
  EXPECT_EQ(rows[0].icon.nameFor(true), "chat.bubble.white");
  EXPECT_EQ(rows[2].icon.nameFor(true), "hands.clap.fill");
}

// The order of the members matters: the model is built on the world, and the sheet's callbacks use
// the model and the list. Destruction runs in reverse, so the sheet goes first. The callbacks
// capture this, so a harness must stay where it was made.
struct SheetHarness {
  model::testing::FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model = model::testing::makeModel(world);
  std::vector<QUrl> opened;
  AboutSheet sheet{model::NimbrelStudioConfiguration{},
                   [this] { return model->yoloModeEnabled(); },
                   [this](bool on) { model->setYoloModeEnabled(on); },
                   [this] { return model->isAnyWorkspaceTaskRunning(); },
                   nullptr,
                   [this](const QUrl& url) {
                     opened.push_back(url);
                     // Tells the sheet that the page was opened.
                     return true;
                   }};
};

TEST(AboutSheet, SuperUserSwitchWritesTheModelAndIsDisabledWhileAStepRuns) {
  SheetHarness h;
  h.sheet.show();
  QCheckBox* superUser = h.sheet.superUserSwitch();
  EXPECT_FALSE(superUser->isChecked());
  EXPECT_TRUE(superUser->isEnabled());
  EXPECT_EQ(superUser->toolTip(),
            "Show advanced controls for duration, resolution, and reconstruction limits.");
  // The click has to travel through the setter callback, as the sheet holds no model of its own.
  superUser->click();
  EXPECT_TRUE(h.model->yoloModeEnabled());

  model::testing::openWorkspaceWithInput(
      *h.model, h.world, h.world.input("photos", records::InputKind::imageFolder));
  // The fake world holds the step's background work until finishBackgroundWork(), so the step is
  // certain to be running when the switch is checked.
  h.model->startExtraction();
  ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning());
  h.sheet.refresh();
  EXPECT_FALSE(superUser->isEnabled());
  // Even while disabled, the switch must offer some explanation.
  EXPECT_FALSE(superUser->toolTip().isEmpty());

  h.world.finishBackgroundWork();
  ASSERT_FALSE(h.model->isAnyWorkspaceTaskRunning());
  h.sheet.refresh();
  EXPECT_TRUE(superUser->isEnabled());
  // The step's start and end must not leave the box showing something other than the model's
  // value.
  EXPECT_EQ(superUser->isChecked(), h.model->yoloModeEnabled());
}

TEST(AboutSheet, RowsOpenTheirPagesInTheBrowserAndTheSheetStays) {
  SheetHarness h;
  h.sheet.show();
  // Rows are found by object name, "row:" and the title, so renaming a row breaks this lookup.
  auto* discord = h.sheet.findChild<QPushButton*>(QStringLiteral("row:Discord"));
  auto* credits = h.sheet.findChild<QPushButton*>(QStringLiteral("row:Credits"));
  ASSERT_TRUE(discord && credits);
  discord->click();
  credits->click();
  // Both clicks reach the opener, in click order. Only Credits is an in-app page, so it is the one
  // the sheet reports as presented below.
  EXPECT_EQ(h.opened, (std::vector<QUrl>{AboutAddresses::contactPage(), AboutAddresses::creditsPage()}));
  ASSERT_TRUE(h.sheet.presentedWebPage());
  EXPECT_EQ(h.sheet.presentedWebPage()->title, "Credits");
  EXPECT_TRUE(h.sheet.isVisible());

  // The version row: the display name, the platform and the build's version; not clickable.
  const QString versionTitle = QStringLiteral("row:Nimbrel Studio for Linux");
  // Looked up first as a button, then as any widget: together these show that the row exists but
  // cannot be clicked.
  EXPECT_EQ(h.sheet.findChild<QPushButton*>(versionTitle), nullptr);
  QWidget* versionRow = h.sheet.findChild<QWidget*>(versionTitle);
  ASSERT_NE(versionRow, nullptr);
  auto* trailing = versionRow->findChild<QLabel*>(QStringLiteral("trailing"));
  ASSERT_NE(trailing, nullptr);
  EXPECT_EQ(trailing->text(), appVersionText());
  testing::saveScreenshot(&h.sheet, "settings-sheet");
}

TEST(AboutSheet, TheChatRowsIconFollowsTheAppearance) {
  SheetHarness h;
  h.sheet.show();
  EXPECT_NE(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.black")), nullptr);
  // The dark colours go on the sheet's own palette, so the application's stays as it was for other
  // tests.
  QPalette dark = h.sheet.palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
  h.sheet.setPalette(dark);
  testing::settle();
  EXPECT_NE(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.white")), nullptr);
  // The black icon must be gone as well, which shows that it was replaced and not joined by a
  // second one.
  EXPECT_EQ(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.black")), nullptr);
}

}  // namespace
}  // namespace nimbrel::shell
