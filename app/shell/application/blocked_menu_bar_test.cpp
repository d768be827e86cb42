// A click on the main window's menu bar while the settings sheet holds the window opens the app's
// menu, whose Quit ends the idle app.
#include "app/shell/application/blocked_menu_bar.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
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
  // With an empty event mask the X server delivers to the client that created the window, here
  // this process, so the press arrives through the native event path like a real one.
  xcb_send_event(connection, 0, event.event, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // xcb buffers requests, so without the flush the press could sit unsent while the test waits.
  xcb_flush(connection);
}

// The presses as the display server hands them over: X Input 2 events laid out by the protocol
// (xcb inserting the full sequence number after the first 32 bytes), fixed-point positions.
TEST(BlockedMenuBar, ReadsTheFirstButtonsPressFromCoreAndInputExtensionEvents) {
  // The server assigns the opcode at run time, so any nonzero number serves as long as the event
  // and the call agree on it.
  constexpr std::uint8_t xinput = 131;
  // Writes fields at byte offsets instead of through the parser's struct, so a mistake in that
  // struct's layout shows up here. The 96 bytes cover the parser's last field, which ends at byte
  // 52.
  const auto inputEvent = [](std::uint8_t extension, std::uint16_t type, std::uint32_t button) {
    std::array<std::uint8_t, 96> bytes{};
    const auto put16 = [&](std::size_t at, std::uint16_t value) { std::memcpy(&bytes[at], &value, 2); };
    const auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    bytes[0] = XCB_GE_GENERIC;
    bytes[1] = extension;
    put16(8, type);
    put32(16, button);
    put32(24, 0x2a00007);          // the window
    // 32768 is half of 65536, which checks that the fraction survives the conversion.
    put32(44, 12 * 65536 + 32768);  // 12.5
    put32(48, 7 * 65536);
    return bytes;
  };
  const auto press = inputEvent(xinput, 4, 1);
  const std::optional<ButtonPress> read = firstButtonPress(press.data(), xinput);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->window, 0x2a00007u);
  EXPECT_DOUBLE_EQ(read->x, 12.5);
  EXPECT_DOUBLE_EQ(read->y, 7.0);
  // Each event differs from the accepted one in a single field: the type, the button, then the
  // extension's opcode.
  for (const auto& other : {inputEvent(xinput, 5, 1), inputEvent(xinput, 4, 3), inputEvent(xinput + 1, 4, 1)})
    EXPECT_FALSE(firstButtonPress(other.data(), xinput).has_value());
  // Opcode 0 turns extension events off, even for a press that was accepted a moment ago.
  EXPECT_FALSE(firstButtonPress(press.data(), 0).has_value());

  xcb_button_press_event_t core{};
  core.response_type = XCB_BUTTON_PRESS | 0x80;  // sent by a client
  core.detail = XCB_BUTTON_INDEX_1;
  core.event = 0x2a00007;
  core.event_x = 40;
  core.event_y = 9;
  const std::optional<ButtonPress> coreRead = firstButtonPress(&core, xinput);
  ASSERT_TRUE(coreRead.has_value());
  EXPECT_EQ(coreRead->window, 0x2a00007u);
  EXPECT_DOUBLE_EQ(coreRead->x, 40.0);
  // The same core event with another button has to be refused, as only the first button opens
  // menus.
  core.detail = XCB_BUTTON_INDEX_3;
  EXPECT_FALSE(firstButtonPress(&core, xinput).has_value());
}

// Runs the whole path: the sheet blocks the window, a press goes through the X server, the filter
// opens the menu, and a click on its quit item closes the window under the sheet.
TEST(BlockedMenuBar, TheAppMenusQuitWorksWhileTheSettingsSheetHoldsTheWindow) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) GTEST_SKIP() << "the press is read from X11 here";
  // The model factory below captures world by reference, so world is declared before windows and
  // outlives it.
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
  // Closing the window may delete the sheet, so a QPointer lets the last checks tell a deleted
  // sheet from a hidden one.
  QPointer<QWidget> sheet = main->studioView()->aboutSheet();
  ASSERT_FALSE(sheet.isNull());
  // The filter ignores presses until the window is blocked, so the sheet has to be up before the
  // press is sent.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, base::testing::kWindowWaitMs));
  testing::settle();

  QMenu* menu = main->applicationMenu();
  QMenuBar* bar = main->menuBar();
  const QPoint item = bar->actionGeometry(menu->menuAction()).center();
  // The item's centre is in the bar's coordinates and the event needs the window's; the filter
  // maps it back the other way.
  pressAt(x11->connection(), main, bar->mapTo(main, item));
  // The press travels to the server and back and the popup is deferred to the event loop, so the
  // menu can't be visible at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, base::testing::kWindowWaitMs));
  testing::saveScreenshots("app-menu-over-settings-sheet");

  QAction* quit = nullptr;
  for (QAction* action : menu->actions())
    if (action->text() == "Quit Nimbrel Studio") quit = action;
  ASSERT_NE(quit, nullptr);
  // Only the opening press has to come from X11; this click is simulated by Qt on the menu itself.
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, base::testing::kWindowWaitMs));
  testing::settle();
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  EXPECT_FALSE(main->isVisible());
}

}  // namespace
}  // namespace nimbrel::shell
