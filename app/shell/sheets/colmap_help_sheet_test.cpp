/*
 * Tests the help sheet from the outside: what it displays, how it closes, and which program its
 * terminal button starts. The first test opens the sheet over a real window with the default
 * services and follows it to its deletion. The second replaces the environment, the program lookup
 * and the launch with lambdas, so no real terminal is started and the result does not depend on
 * the machine. Its table of cases covers the choice of program, and a last block covers a launch
 * that fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/shell/sheets/colmap_help_sheet.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// Follows one sheet through its whole life: opened by the helper, checked text by text, used to
// copy a command, then closed with its button.
TEST(ColmapInstallHelpSheet, ShowsTheDistributionsCommandsAndCloses) {
  QWidget window;
  window.resize(820, 520);
  window.show();
  int dismissed = 0;
  const InstallCommands commands{QStringLiteral("sudo apt-get update"), QStringLiteral("sudo apt-get install colmap")};
  ColmapInstallHelpSheet* sheet = showColmapHelpSheet(&window, commands, [&] { ++dismissed; });
  settle();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->parentWidget(), &window);
  EXPECT_EQ(sheet->width(), 500);
  EXPECT_EQ(sheet->titleLabel()->text(), "COLMAP Not Found");
  EXPECT_TRUE(sheet->messageLabel()->text().startsWith(
      "Nimbrel Studio needs COLMAP for Structure-from-Motion."));
  EXPECT_EQ(sheet->refreshStepLabel()->text(), "Update package lists");
  EXPECT_EQ(sheet->refreshPill()->command(), "sudo apt-get update");
  EXPECT_EQ(sheet->installStepLabel()->text(), "Install COLMAP");
  EXPECT_EQ(sheet->installPill()->command(), "sudo apt-get install colmap");
  EXPECT_EQ(sheet->footerLabel()->text(), "Once COLMAP is installed, restart Nimbrel Studio.");
  EXPECT_TRUE(sheet->footerLabel()->wordWrap());
  EXPECT_EQ(sheet->terminalButton()->text(), "Open Terminal");
  EXPECT_EQ(sheet->closeButton()->toolTip(), "Close");
  // Copying from the second pill shows that the two commands were not swapped between the steps.
  sheet->installPill()->copyCommand();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "sudo apt-get install colmap");
  testing::saveScreenshot(sheet, "colmap-help-sheet");

  // The QPointer turns null when the sheet is destroyed. Deletion on close is deferred to the
  // event loop, so the pointer is checked only after settle(). A count of exactly 1 also rules out
  // a callback that runs twice for one close.
  QPointer<ColmapInstallHelpSheet> alive(sheet);
  sheet->closeButton()->click();
  settle();
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(alive);
}

TEST(ColmapInstallHelpSheet, OpenTerminalStartsTheUsersTerminalWithoutArguments) {
  // One situation and its expected outcome. An empty terminalVariable means the variable is unset,
  // installed maps a program name to its location, and an empty started means that nothing may be
  // launched.
  struct Case {
    const char* name;
    std::optional<QString> terminalVariable;
    std::map<QString, QString> installed;
    std::optional<QString> started;
  };
  const QString fallback = QStringLiteral("x-terminal-emulator");
  const std::vector<Case> cases{
      {"the desktop's terminal", std::nullopt, {{fallback, "/usr/bin/x-terminal-emulator"}},
       QStringLiteral("/usr/bin/x-terminal-emulator")},
      {"the user's choice", QStringLiteral("kitty"),
       {{fallback, "/usr/bin/x-terminal-emulator"}, {"kitty", "/usr/bin/kitty"}}, QStringLiteral("/usr/bin/kitty")},
      {"a choice that is not installed", QStringLiteral("kitty"), {{fallback, "/usr/bin/x-terminal-emulator"}},
       QStringLiteral("/usr/bin/x-terminal-emulator")},
      // A command line in the variable is not split into a program and its arguments.
      {"a command line", QStringLiteral("kitty --hold; rm -rf ~"),
       {{fallback, "/usr/bin/x-terminal-emulator"}, {"kitty", "/usr/bin/kitty"}},
       QStringLiteral("/usr/bin/x-terminal-emulator")},
      {"an empty choice", QStringLiteral(" "), {{fallback, "/usr/bin/x-terminal-emulator"}},
       QStringLiteral("/usr/bin/x-terminal-emulator")},
      {"no terminal at all", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case counts its own launches from zero.
    std::vector<std::pair<QString, QStringList>> launches;
    TerminalServices services;
    services.environment = [&](const char* name) -> std::optional<QString> {
      EXPECT_STREQ(name, "TERMINAL");
      return c.terminalVariable;
    };
    // The lookup matches the exact name. For "kitty --hold; rm -rf ~" it misses although "kitty"
    // is in the map, so the sheet asks again for the fallback; had the value been split,
    // /usr/bin/kitty would have been launched and the case would fail.
    services.locate = [&](const QString& program) -> std::optional<QString> {
      auto found = c.installed.find(program);
      if (found == c.installed.end()) return std::nullopt;
      return found->second;
    };
    services.launch = [&](const QString& program, const QStringList& arguments) {
      launches.emplace_back(program, arguments);
      return true;
    };
    // This sheet lives on the stack and is never shown, so isVisible() would be false for each of
    // its children. isVisibleTo(&sheet) instead asks whether the note would appear if the sheet
    // were shown.
    ColmapInstallHelpSheet sheet({QStringLiteral("a"), QStringLiteral("b")}, {}, nullptr, {}, services);
    sheet.terminalButton()->click();
    // An ASSERT, not an EXPECT, because launches[0] is read below and must exist when a start is
    // expected.
    ASSERT_EQ(launches.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(launches[0].first, *c.started);
      EXPECT_TRUE(launches[0].second.isEmpty());
    }
    // Without a terminal the click says so and points at the commands to copy.
    EXPECT_EQ(sheet.terminalNoteLabel()->isVisibleTo(&sheet), !c.started);
  }
  // A terminal that is found but does not start is the same to the user.
  {
    TerminalServices services;
    services.environment = [](const char*) -> std::optional<QString> { return std::nullopt; };
    // Finds whatever it is asked for: with the variable unset, "x-terminal-emulator" becomes
    // "/usr/bin/x-terminal-emulator". The failure can therefore come only from the launch that
    // follows.
    services.locate = [](const QString& program) -> std::optional<QString> { return "/usr/bin/" + program; };
    services.launch = [](const QString&, const QStringList&) { return false; };
    ColmapInstallHelpSheet sheet({QStringLiteral("a"), QStringLiteral("b")}, {}, nullptr, {}, services);
    // Checked before the click too, so that the visible note afterwards is known to be the click's
    // doing.
    EXPECT_FALSE(sheet.terminalNoteLabel()->isVisibleTo(&sheet));
    sheet.terminalButton()->click();
    EXPECT_TRUE(sheet.terminalNoteLabel()->isVisibleTo(&sheet));
    EXPECT_NE(sheet.terminalNoteLabel()->text().indexOf(QStringLiteral("Copy the two commands")), -1);
    sheet.show();
    testing::saveScreenshot(&sheet, "colmap-help-no-terminal");
  }
}

}  // namespace
}  // namespace nimbrel::shell
