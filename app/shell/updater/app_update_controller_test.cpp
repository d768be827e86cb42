/*
 * Tests the controller with the null updater and with a fake, whose log counts the checks and
 * holds the delegate and observer, so that a test can play the updater's side. The controls are
 * put in a shown window, because a child widget counts as visible only while its parents are.
 */
#include <gtest/gtest.h>

#include <memory>

#include <QAction>
#include <QToolButton>
#include <QWidget>

#include "app/shell/updater/app_update_controller.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using testing::FakeUpdater;

TEST(AppUpdateController, TheNullUpdaterHidesTheMenuItemAndShowsNoUpdateButton) {
  AppUpdateController controller;
  QWidget window;
  QAction* item = controller.makeCheckForUpdatesAction(&window);
  QToolButton* update = controller.makeUpdateButton(&window);
  window.show();
  EXPECT_EQ(item->text(), "Check for Updates...");
  EXPECT_FALSE(item->isEnabled());
  EXPECT_FALSE(item->isVisible());
  EXPECT_FALSE(update->isVisible());
  EXPECT_FALSE(controller.isUpdateAvailable());
}

TEST(AppUpdateController, AutomaticChecksStartExactlyOneBackgroundCheck) {
  for (bool automatic : {false, true}) {
    FakeUpdater::Log log;
    AppUpdateController controller(std::make_unique<FakeUpdater>(log, automatic));
    // The check is started by the constructor itself, so it is counted before any control exists.
    EXPECT_EQ(log.backgroundChecks, automatic ? 1 : 0);
    EXPECT_EQ(log.userChecks, 0);
  }
}

TEST(AppUpdateController, UpdateButtonFollowsTheUpdatersAnswers) {
  FakeUpdater::Log log;
  AppUpdateController controller(std::make_unique<FakeUpdater>(log, false));
  QWidget window;
  QAction* item = controller.makeCheckForUpdatesAction(&window);
  QToolButton* update = controller.makeUpdateButton(&window);
  window.show();
  EXPECT_TRUE(item->isEnabled());
  EXPECT_TRUE(item->isVisible());
  EXPECT_FALSE(update->isVisible());

  log.delegate.didFindValidUpdate();
  EXPECT_TRUE(update->isVisible());
  EXPECT_EQ(update->text(), "Update");
  EXPECT_EQ(update->toolTip(), "Install available update");
  EXPECT_TRUE(update->isEnabled());

  update->click();
  item->trigger();
  // The button and the menu item each ask for a user check, which makes two.
  EXPECT_EQ(log.userChecks, 2);

  // While the updater cannot check, both are disabled.
  log.observer(false);
  EXPECT_FALSE(item->isEnabled());
  // The update is still available here, so the button is disabled but not hidden.
  EXPECT_FALSE(update->isEnabled());
  log.observer(true);
  EXPECT_TRUE(item->isEnabled());

  // A later check that finds nothing, with or without an error, hides the button.
  log.delegate.didNotFindUpdate();
  EXPECT_FALSE(update->isVisible());
  // Brings the button back first, so that the error answer has something to hide.
  log.delegate.didFindValidUpdate();
  log.delegate.didNotFindUpdateWithError();
  EXPECT_FALSE(update->isVisible());
}

}  // namespace
}  // namespace nimbrel::shell
