/*
 * Catches the window manager's close request among the raw xcb events and turns it into a call to
 * the window's close(). The constructor looks up the two atoms that identify such a request and
 * installs the filter only when both exist; nativeEventFilter compares each client message with
 * them.
 */
#include "app/shell/application/desktop_close_request.h"

#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

namespace nimbrel::shell {

namespace {

// The 1 asks for an existing atom without creating it, so 0 means either an unknown name or a
// failed reply.
std::uint32_t internAtom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return 0;
  const std::uint32_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

DesktopCloseRequestFilter::DesktopCloseRequestFilter(QWidget* window) : QObject(window), window_(window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  protocolsAtom_ = internAtom(x11->connection(), "WM_PROTOCOLS");
  deleteWindowAtom_ = internAtom(x11->connection(), "WM_DELETE_WINDOW");
  if (protocolsAtom_ && deleteWindowAtom_) QCoreApplication::instance()->installNativeEventFilter(this);
}

bool DesktopCloseRequestFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !window_ || !window_->testAttribute(Qt::WA_WState_Created))
    return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
  // Format 32 is what makes data32 the right view of the payload, whose first word names the
  // protocol being requested.
  if (client->format != 32 || client->type != protocolsAtom_ || client->data.data32[0] != deleteWindowAtom_ ||
      client->window != static_cast<xcb_window_t>(window_->winId()))
    return false;
  // The window answers as to its own button: through its close event, which may ask first. Not from
  // inside the platform's event handling.
  QTimer::singleShot(0, window_, [window = window_] {
    // The copied QPointer is checked again because the window may be gone by the time the timer
    // fires.
    if (window) window->close();
  });
  // Consuming the message keeps Qt from answering it too, which could close an unblocked window
  // twice.
  return true;
}

}  // namespace nimbrel::shell
