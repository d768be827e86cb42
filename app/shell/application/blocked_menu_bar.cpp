/*
 * Watches raw xcb events ahead of Qt's own handling and opens a menu from the main window's bar
 * while a modal dialog blocks that window. The constructor hooks the filter to the window and, on
 * X11, to the application. From then on eventFilter keeps blocked_ current, and nativeEventFilter
 * consults it, has firstButtonPress decode the event and looks for a menu under the press.
 */
#include "app/shell/application/blocked_menu_bar.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <xcb/xcb.h>

namespace nimbrel::shell {

namespace {

// The X Input 2 device event as the protocol lays it out, with the 4 bytes of the full sequence
// number that xcb inserts after the first 32 of every generic event.
struct InputDeviceEventWire {
  std::uint8_t responseType;
  std::uint8_t extension;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t eventType;
  std::uint16_t device;
  std::uint32_t time;
  std::uint32_t detail;
  std::uint32_t root;
  std::uint32_t event;
  std::uint32_t child;
  std::uint32_t fullSequence;
  std::int32_t rootX;
  std::int32_t rootY;
  std::int32_t eventX;
  std::int32_t eventY;
};
// 32 bytes, 4 for the full sequence and 8 for the root position put eventX at 44; padding that
// moved it would make the cast below read wrong fields.
static_assert(offsetof(InputDeviceEventWire, eventX) == 44);
constexpr std::uint16_t inputButtonPress = 4;

}  // namespace

std::optional<ButtonPress> firstButtonPress(const void* xcbEvent, std::uint8_t xinput) {
  const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
  // The top bit marks an event sent by another client, so 0x84 still counts as type 4.
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == XCB_BUTTON_PRESS) {
    const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
    if (press->detail != XCB_BUTTON_INDEX_1) return std::nullopt;
    return ButtonPress{press->event, static_cast<double>(press->event_x), static_cast<double>(press->event_y)};
  }
  if (type != XCB_GE_GENERIC || xinput == 0) return std::nullopt;
  const auto* generic = reinterpret_cast<const InputDeviceEventWire*>(event);
  // Event type numbers are private to each extension, so the opcode has to match before the type
  // means anything.
  if (generic->extension != xinput || generic->eventType != inputButtonPress || generic->detail != 1)
    return std::nullopt;
  // Positions are 16.16 fixed point: 819200 / 65536 gives 12.5.
  return ButtonPress{generic->event, generic->eventX / 65536.0, generic->eventY / 65536.0};
}

BlockedMenuBarFilter::BlockedMenuBarFilter(QMainWindow* window) : QObject(window), window_(window) {
  window->installEventFilter(this);
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  static const char name[] = "XInputExtension";
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
      x11->connection(), xcb_query_extension(x11->connection(), sizeof name - 1, name), nullptr);
  // Without the extension xinput_ stays 0, and core presses alone are read.
  if (reply && reply->present) xinput_ = reply->major_opcode;
  std::free(reply);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

bool BlockedMenuBarFilter::eventFilter(QObject* watched, QEvent* event) {
  // Qt tells a window when a modal dialog starts and stops holding it.
  if (watched == window_ && event->type() == QEvent::WindowBlocked) blocked_ = true;
  if (watched == window_ && event->type() == QEvent::WindowUnblocked) blocked_ = false;
  return QObject::eventFilter(watched, event);
}

bool BlockedMenuBarFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  // The created check comes before winId(), which would otherwise create the native window as a
  // side effect.
  if (!blocked_ || eventType != "xcb_generic_event_t" || !window_ || !window_->testAttribute(Qt::WA_WState_Created))
    return false;
  const std::optional<ButtonPress> press = firstButtonPress(message, xinput_);
  if (!press || press->window != static_cast<xcb_window_t>(window_->winId())) return false;
  QMenuBar* bar = window_->menuBar();
  const qreal ratio = window_->devicePixelRatioF();
  // X counts device pixels and widgets count logical ones: at ratio 2, a press at 81 lands on 40.
  const QPoint inWindow(static_cast<int>(press->x / ratio), static_cast<int>(press->y / ratio));
  const QPoint onBar = bar->mapFrom(window_, inWindow);
  QAction* item = bar->rect().contains(onBar) ? bar->actionAt(onBar) : nullptr;
  if (!item || !item->menu()) return false;
  // The popup waits for the event loop, outside the native handler. The bar as context cancels it
  // if the bar is destroyed first, and the QPointer covers the menu.
  QTimer::singleShot(0, bar, [bar, menu = QPointer<QMenu>(item->menu()), place = bar->actionGeometry(item)] {
    if (menu) menu->popup(bar->mapToGlobal(place.bottomLeft()));
  });
  return true;
}

}  // namespace nimbrel::shell
