// A click on the main window's menu bar while the settings sheet holds the window opens the app's
// menu, whose Quit ends the idle app.
#include "app/shell/application/blocked_menu_bar.h"

#include <gtest/gtest.h>

#include <memory>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>

#include <xcb/xcb.h>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/updater/app_update_controller.h"

namespace nimbrel::shell {
namespace {

// What the display server sends when the user presses the first button at `point` of `window`.
void pressAt(xcb_connection_t* connection, QWidget* window, QPoint point) {
  xcb_button_press_event_t event{};
  event.response_type = XCB_BUTTON_PRESS;
  event.detail = XCB_BUTTON_INDEX_1;
  event.time = XCB_CURRENT_TIME;
  event.event = static_cast<xcb_window_t>(window->winId());
  event.event_x = static_cast<std::int16_t>(point.x());
  event.event_y = static_cast<std::int16_t>(point.y());
  const QPoint global = window->mapToGlobal(point);
  event.root_x = static_cast<std::int16_t>(global.x());
  event.root_y = static_cast<std::int16_t>(global.y());
  event.same_screen = 1;
  xcb_send_event(connection, 0, event.event, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

TEST(BlockedMenuBar, TheAppMenusQuitWorksWhileTheSettingsSheetHoldsTheWindow) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) GTEST_SKIP() << "the press is read from X11 here";
  model::testing::FakeWorld world;
  AppUpdateController updates{makeNullUpdater()};
  WindowManager windows(
      studioConfiguration(),
      [&world](const model::NimbrelStudioConfiguration& configuration) {
        return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
      },
      &updates);
  windows.openWindow(QStringLiteral("main"));
  MainWindow* main = windows.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main, base::testing::kWindowWaitMs));
  bool closed = false;
  QObject::connect(main, &MainWindow::closeAccepted, [&closed] { closed = true; });
  main->studioView()->showAboutSheet();
  QPointer<QWidget> sheet = main->studioView()->aboutSheet();
  ASSERT_FALSE(sheet.isNull());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, base::testing::kWindowWaitMs));
  testing::settle();

  QMenu* menu = main->applicationMenu();
  QMenuBar* bar = main->menuBar();
  const QPoint item = bar->actionGeometry(menu->menuAction()).center();
  pressAt(x11->connection(), main, bar->mapTo(main, item));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, base::testing::kWindowWaitMs));
  testing::saveScreenshots("app-menu-over-settings-sheet");

  QAction* quit = nullptr;
  for (QAction* action : menu->actions())
    if (action->text() == "Quit Nimbrel Studio") quit = action;
  ASSERT_NE(quit, nullptr);
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, base::testing::kWindowWaitMs));
  testing::settle();
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  EXPECT_FALSE(main->isVisible());
}

}  // namespace
}  // namespace nimbrel::shell
