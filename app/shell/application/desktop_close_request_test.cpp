// The desktop's close button on the main window, with and without a sheet over it: the request
// reaches the window's own close, which ends the app when nothing runs.
#include "app/shell/application/desktop_close_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QPointer>
#include <QTest>

#include <xcb/xcb.h>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/pickers/workspace_picker_card.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/updater/app_update_controller.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// Unlike the filter's lookup, the 0 here creates the atom if it doesn't exist yet.
std::uint32_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const std::uint32_t value = reply ? reply->atom : 0;
  std::free(reply);
  return value;
}

// What the desktop sends when the user clicks a window's close button.
void pressCloseButton(xcb_connection_t* connection, QWidget* window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window->winId());
  event.type = atom(connection, "WM_PROTOCOLS");
  // WM_PROTOCOLS messages carry the protocol's atom in the first word and a timestamp in the
  // second.
  event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // The empty event mask addresses the client that created the window, so the message comes back
  // to this process.
  xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

TEST(DesktopCloseRequest, TheMainWindowsCloseButtonEndsTheIdleAppWithOrWithoutASheet) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) GTEST_SKIP() << "the desktop's close request is X11's here";
  // One way to cover the window: open shows a sheet and returns it, or returns null where the
  // window stays unblocked.
  struct Case {
    const char* name;
    std::function<QWidget*(NimbrelStudioView&)> open;
  };
  // The case without a sheet matters as much as the others: there Qt would handle the request
  // itself, so it shows that the filter and Qt don't both close the window.
  const std::vector<Case> cases{
      {"no sheet", [](NimbrelStudioView&) -> QWidget* { return nullptr; }},
      {"the settings sheet",
       [](NimbrelStudioView& view) -> QWidget* {
         view.showAboutSheet();
         return view.aboutSheet();
       }},
      {"the create-workspace sheet",
       [](NimbrelStudioView& view) -> QWidget* {
         view.workspaceCard()->startNewWorkspace();
         return view.workspaceCard()->createSheet();
       }},
  };
  // Each case ends with its main window closed, so the next one builds its own world, updater and
  // window manager.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before windows because the model factory holds a reference to it.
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
    // A count instead of a flag, so that a request answered twice fails the test.
    int closes = 0;
    QObject::connect(main, &MainWindow::closeAccepted, [&closes] { ++closes; });
    // Guards against the sheet being deleted along with the window, which the last check accepts.
    QPointer<QWidget> sheet = c.open(*main->studioView());
    settle();
    // Null in the first case, where there is no sheet to wait for.
    if (sheet) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, base::testing::kWindowWaitMs));
    }
    pressCloseButton(x11->connection(), main);
    // Waits for the first close, since the message passes through the server and the filter defers
    // close() to the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return closes > 0; }, base::testing::kWindowWaitMs));
    // Gives a second close time to arrive before the exact count is checked; without it, a late
    // duplicate would go unnoticed.
    settle();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(main->isVisible());
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  }
}

}  // namespace
}  // namespace nimbrel::shell
