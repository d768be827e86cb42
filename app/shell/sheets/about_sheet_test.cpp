/*
 * Tests the settings sheet from its plain functions up to clicks on a shown dialog. The first
 * tests check the version text and the row models without a window, and one compares the rows with
 * whatever addresses the build was given. The rest use SheetHarness, which joins a sheet to a
 * model in a fake world, records the addresses handed to the desktop and puts a plain dialog in
 * place of the web sheet. Widgets are found by the object names that the sheet sets, such as
 * "row:" followed by the title, so renaming those breaks the lookups.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/model/model_test_support.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/shell_test_support.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

TEST(AboutSheet, VersionTextFallsBackStepByStep) {
  struct Case {
    const char* shortVersion;
    const char* build;
    const char* expected;
  };
  // One case for each mix of present and absent parts, so every return of the two-argument
  // function is taken once.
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

// Addresses as a packager would configure them.
AboutAddresses allAddresses() {
  // In the field order of AboutAddresses. Each address differs from the others, so a row wired to
  // the wrong field fails a comparison.
  return {QUrl(QStringLiteral("https://studio.example.org/contact")),
          QUrl(QStringLiteral("https://studio.example.org/credits")),
          QUrl(QStringLiteral("https://studio.example.org/terms")),
          QUrl(QStringLiteral("https://studio.example.org/privacy")),
          QUrl(QStringLiteral("https://studio.example.org/"))};
}

// Reduces rows to their titles, so that one comparison checks presence, order and number together.
std::vector<QString> titlesOf(const std::vector<AboutSheetRowModel>& rows) {
  std::vector<QString> titles;
  for (const AboutSheetRowModel& row : rows) titles.push_back(row.title);
  return titles;
}

TEST(AboutSheet, RowsInOrderWithTheirActions) {
  const AboutAddresses addresses = allAddresses();
  const auto rows = aboutSheetRows(addresses);
  // Asserted rather than expected, because the checks below index up to rows[4].
  ASSERT_EQ(rows.size(), 5u);
  const char* titles[] = {"Discord", "Help Center", "Credits", "Terms of Use", "Privacy Policy"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_TRUE(rows[i].showsChevron);
    EXPECT_FALSE(rows[i].trailing);
    // Stops the test before the lines below dereference an empty action.
    ASSERT_TRUE(rows[i].action);
  }
  // std::get throws on the wrong alternative, so these lines also check which rows go to the
  // browser and which to the web sheet.
  EXPECT_EQ(std::get<QUrl>(*rows[0].action), addresses.contactPage);
  const auto& help = std::get<InAppWebPage>(*rows[1].action);
  EXPECT_EQ(help.url, addresses.contactPage);
  EXPECT_FALSE(help.fallbackURL);
  EXPECT_EQ(std::get<InAppWebPage>(*rows[2].action).url, addresses.creditsPage);
  EXPECT_FALSE(std::get<InAppWebPage>(*rows[2].action).fallbackURL);
  EXPECT_EQ(std::get<InAppWebPage>(*rows[3].action).url, addresses.termsOfUsePage);
  EXPECT_EQ(std::get<InAppWebPage>(*rows[3].action).fallbackURL, addresses.productHomePage);
  EXPECT_EQ(std::get<InAppWebPage>(*rows[4].action).url, addresses.privacyPolicyPage);
  EXPECT_EQ(std::get<InAppWebPage>(*rows[4].action).title, "Privacy Policy");
  EXPECT_EQ(rows[0].icon.nameFor(false), "chat.bubble.black");
  EXPECT_EQ(rows[0].icon.nameFor(true), "chat.bubble.white");
  // A symbol has no dark variant, so asking for the dark appearance still returns its own name.
  EXPECT_EQ(rows[2].icon.nameFor(true), "hands.clap.fill");
}

TEST(AboutSheet, ARowWithoutAnAddressIsLeftOut) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*clear)(AboutAddresses&);
    std::vector<QString> titles;
  };
  const std::vector<Case> cases{
      {"no contact page: neither chat nor help", [](AboutAddresses& a) { a.contactPage = QUrl(); },
       {"Credits", "Terms of Use", "Privacy Policy"}},
      {"no credits page", [](AboutAddresses& a) { a.creditsPage = QUrl(); },
       {"Discord", "Help Center", "Terms of Use", "Privacy Policy"}},
      {"no terms or privacy page",
       [](AboutAddresses& a) {
         a.termsOfUsePage = QUrl();
         a.privacyPolicyPage = QUrl();
       },
       {"Discord", "Help Center", "Credits"}},
      {"nothing", [](AboutAddresses& a) { a = {}; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken fresh for each case, so what one case clears does not carry over to the next.
    AboutAddresses addresses = allAddresses();
    c.clear(addresses);
    EXPECT_EQ(titlesOf(aboutSheetRows(addresses)), c.titles);
  }
  // Without a home page the terms and privacy pages have no fallback, rather than an empty one.
  AboutAddresses noHome = allAddresses();
  // Only the fallback is removed: the home page has no row of its own, so all five rows remain.
  noHome.productHomePage = QUrl();
  const auto rows = aboutSheetRows(noHome);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(std::get<InAppWebPage>(*rows[3].action).fallbackURL);
  EXPECT_FALSE(std::get<InAppWebPage>(*rows[4].action).fallbackURL);
}

TEST(AboutSheet, TheBuildsAddressesDecideTheRows) {
  // Whatever a packager configured: exactly the rows whose address the build holds.
  const AboutAddresses configured = AboutAddresses::configured();
  // Worked out from the configured addresses rather than written down, so the test holds for a
  // build with all, some or none of them. The contact page accounts for two titles.
  std::vector<QString> expected;
  if (!configured.contactPage.isEmpty()) expected.insert(expected.end(), {"Discord", "Help Center"});
  if (!configured.creditsPage.isEmpty()) expected.push_back("Credits");
  if (!configured.termsOfUsePage.isEmpty()) expected.push_back("Terms of Use");
  if (!configured.privacyPolicyPage.isEmpty()) expected.push_back("Privacy Policy");
  EXPECT_EQ(titlesOf(aboutSheetRows()), expected);

  // Leaves out the last argument, so the sheet takes the same configured addresses as `expected`.
  // The opener answers true without reaching a real browser.
  AboutSheet sheet(model::NimbrelStudioConfiguration{}, [] { return false; }, [](bool) {},
                   [] { return false; }, nullptr, [](const QUrl&) { return true; });
  sheet.show();
  for (const char* title : {"Discord", "Help Center", "Credits", "Terms of Use", "Privacy Policy"}) {
    const bool listed = std::find(expected.begin(), expected.end(), QString::fromUtf8(title)) != expected.end();
    // Checks both directions: a listed title must have a button and an unlisted one must have
    // none.
    EXPECT_EQ(sheet.findChild<QPushButton*>(QStringLiteral("row:") + title) != nullptr, listed) << title;
  }
  // The switch and the version row are always there.
  EXPECT_NE(sheet.superUserSwitch(), nullptr);
  EXPECT_NE(sheet.findChild<QWidget*>(QStringLiteral("row:Nimbrel Studio for Linux")), nullptr);
  testing::saveScreenshot(&sheet, "settings-sheet-build-addresses");
}

// The order of the members matters. The sheet's constructor calls refresh(), which already runs
// the callbacks that read `model`, so `model` must be declared before `sheet`, and `world` before
// `model`. The callbacks capture `this`, so a harness must stay where it was made.
struct SheetHarness {
  model::testing::FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model = model::testing::makeModel(world);
  std::vector<QUrl> opened;
  // Set to false to act as a desktop that takes no address; it is read at each click, so a test
  // can change it midway.
  bool browserOpens = true;  // what the desktop answers
  AboutSheet sheet{model::NimbrelStudioConfiguration{},
                   [this] { return model->workspaceSettings().superUserModeEnabled; },
                   [this](bool on) { model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, on); },
                   [this] { return model->isAnyWorkspaceTaskRunning(); },
                   nullptr,
                   [this](const QUrl& url) {
                     opened.push_back(url);
                     return browserOpens;
                   },
                   allAddresses()};
  // Declared after `sheet`, which is fine because it is only touched when a page row is clicked,
  // never during construction.
  std::vector<InAppWebPage> presented;  // the pages the web sheet was asked for

  SheetHarness() {
    // A plain dialog stands in for the web sheet: its own tests load pages (app/web-sheet).
    sheet.setWebPagePresenter([this](const InAppWebPage& page, QWidget* parent) {
      presented.push_back(page);
      // Parented to the sheet so that findChild can reach it. perform() makes it delete itself on
      // closing, so nothing here has to free it.
      auto* stand = new QDialog(parent);
      stand->setObjectName(QStringLiteral("webSheet:") + page.title);
      return stand;
    });
  }
};

TEST(AboutSheet, SuperUserSwitchWritesTheModelAndIsDisabledWhileAStepRuns) {
  SheetHarness h;
  h.sheet.show();
  QCheckBox* superUser = h.sheet.superUserSwitch();
  EXPECT_FALSE(superUser->isChecked());
  EXPECT_TRUE(superUser->isEnabled());
  EXPECT_EQ(superUser->toolTip(),
            "Show advanced controls for duration, resolution, and reconstruction limits.");
  // Goes the whole way from the click through toggled and the sheet's setter to the model's
  // settings.
  superUser->click();
  EXPECT_TRUE(h.model->workspaceSettings().superUserModeEnabled);

  model::testing::openWorkspaceWithInput(
      *h.model, h.world, h.world.input("photos", records::InputKind::imageFolder));
  h.model->startExtraction();
  // Makes sure a task really runs; otherwise the disabled check below would test nothing.
  ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning());
  // The sheet does not watch the model, so a change of the running state shows only after
  // refresh().
  h.sheet.refresh();
  EXPECT_FALSE(superUser->isEnabled());
  EXPECT_FALSE(superUser->toolTip().isEmpty());

  h.world.finishBackgroundWork();
  ASSERT_FALSE(h.model->isAnyWorkspaceTaskRunning());
  h.sheet.refresh();
  EXPECT_TRUE(superUser->isEnabled());
  // The switch was turned on earlier, and two refreshes and a finished task must not have changed
  // it or the stored setting.
  EXPECT_EQ(superUser->isChecked(), h.model->workspaceSettings().superUserModeEnabled);
}

TEST(AboutSheet, TheChatRowOpensTheBrowserAndPageRowsTheWebSheet) {
  SheetHarness h;
  h.sheet.show();
  auto* discord = h.sheet.findChild<QPushButton*>(QStringLiteral("row:Discord"));
  ASSERT_NE(discord, nullptr);
  discord->click();
  // Exactly one address, and no web page, shows that the click took the browser branch of
  // perform().
  EXPECT_EQ(h.opened, (std::vector<QUrl>{allAddresses().contactPage}));
  EXPECT_TRUE(h.presented.empty());
  EXPECT_FALSE(h.sheet.presentedWebPage());

  struct Case {
    const char* row;
    QUrl url;
    std::optional<QUrl> fallback;
  };
  const Case cases[] = {
      {"Help Center", allAddresses().contactPage, std::nullopt},
      {"Credits", allAddresses().creditsPage, std::nullopt},
      {"Terms of Use", allAddresses().termsOfUsePage, allAddresses().productHomePage},
      {"Privacy Policy", allAddresses().privacyPolicyPage, allAddresses().productHomePage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // Emptied for each row, so the count of one below belongs to this click alone.
    h.presented.clear();
    h.sheet.findChild<QPushButton*>(QStringLiteral("row:") + c.row)->click();
    testing::settle();
    ASSERT_EQ(h.presented.size(), 1u);
    EXPECT_EQ(h.presented[0].title, c.row);
    EXPECT_EQ(h.presented[0].url, c.url);
    EXPECT_EQ(h.presented[0].fallbackURL, c.fallback);
    ASSERT_TRUE(h.sheet.presentedWebPage());
    EXPECT_EQ(h.sheet.presentedWebPage()->title, c.row);
    // Over this sheet, which stays as it is; closing the web sheet comes back to it.
    QDialog* web = h.sheet.webSheet();
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->parentWidget(), &h.sheet);
    EXPECT_TRUE(web->isVisible());
    EXPECT_TRUE(h.sheet.isVisible());
    // Stands for any way of closing: reject() emits finished, which is where the sheet forgets the
    // page.
    web->reject();
    testing::settle();
    EXPECT_FALSE(h.sheet.presentedWebPage());
    EXPECT_EQ(h.sheet.webSheet(), nullptr);
    // Deletion on close is deferred to the event loop, so the dialog is looked for only after
    // settle().
    EXPECT_EQ(h.sheet.findChild<QDialog*>(QStringLiteral("webSheet:") + c.row), nullptr);
    EXPECT_TRUE(h.sheet.isVisible());
  }
  // No page row reached the browser.
  EXPECT_EQ(h.opened.size(), 1u);

  // The version row: the display name, the platform and the build's version; not clickable.
  const QString versionTitle = QStringLiteral("row:Nimbrel Studio for Linux");
  // The same name is looked up twice: as a button it must be absent, and as a plain widget it must
  // be found.
  EXPECT_EQ(h.sheet.findChild<QPushButton*>(versionTitle), nullptr);
  QWidget* versionRow = h.sheet.findChild<QWidget*>(versionTitle);
  ASSERT_NE(versionRow, nullptr);
  auto* trailing = versionRow->findChild<QLabel*>(QStringLiteral("trailing"));
  ASSERT_NE(trailing, nullptr);
  EXPECT_EQ(trailing->text(), appVersionText());
  testing::saveScreenshot(&h.sheet, "settings-sheet");
}

TEST(AboutSheet, WithoutABrowserARowShowsItsAddressToCopy) {
  SheetHarness h;
  // Makes the opener refuse the address, which leads to the dialog that shows it for copying.
  h.browserOpens = false;
  h.sheet.show();
  // Waits until the window is really on screen before the clicks and the clipboard checks.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.sheet, base::testing::kWindowWaitMs));
  struct Case {
    const char* row;
    QUrl address;
  };
  for (const Case& c : {Case{"row:Discord", allAddresses().contactPage}}) {
    SCOPED_TRACE(c.row);
    h.sheet.findChild<QPushButton*>(QString::fromLatin1(c.row))->click();
    testing::settle();
    auto* dialog = h.sheet.findChild<LinkAddressDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->addressField()->text(), c.address.toString());
    EXPECT_TRUE(dialog->addressField()->isReadOnly());
    // Cleared first, so the text found afterwards can only have come from the copy button.
    QGuiApplication::clipboard()->clear();
    dialog->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.address.toString());
    testing::saveScreenshot(dialog, "settings-link-without-browser");
    dialog->close();
    testing::settle();
    // A closed dialog must be gone, or the same lookup at the end of the test would find this old
    // one.
    EXPECT_EQ(h.sheet.findChild<LinkAddressDialog*>(), nullptr);
  }
  // The opener was asked once even though it refused: the address dialog follows a failed attempt
  // and does not replace it.
  EXPECT_EQ(h.opened.size(), 1u);

  // A browser that takes the address: nothing more is shown.
  h.browserOpens = true;
  h.sheet.findChild<QPushButton*>(QStringLiteral("row:Discord"))->click();
  testing::settle();
  EXPECT_EQ(h.sheet.findChild<LinkAddressDialog*>(), nullptr);
}

TEST(AboutSheet, TheChatRowsIconFollowsTheAppearance) {
  SheetHarness h;
  h.sheet.show();
  // The starting palette has to count as light for this check to hold.
  EXPECT_NE(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.black")), nullptr);
  QPalette dark = h.sheet.palette();
  // Dark window and light text are set together, giving the sheet a palette that reads as a dark
  // appearance.
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
  h.sheet.setPalette(dark);
  testing::settle();
  EXPECT_NE(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.white")), nullptr);
  // The painter renames the same label instead of adding another, so the old name must be gone
  // once the new one is there.
  EXPECT_EQ(h.sheet.findChild<QLabel*>(QStringLiteral("icon:chat.bubble.black")), nullptr);
}

}  // namespace
}  // namespace nimbrel::shell
