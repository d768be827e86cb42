// The main window's menu bar while a sheet holds the window. Qt drops every click on a window that a
// window-modal dialog blocks, so the app's menu, and its Quit, could not be opened while a sheet,
// preview or alert showed over the main window. On X11 this filter hears a press on the menu bar of
// the blocked window and opens the menu under it, whose items then work as ever; elsewhere it does
// nothing.
#pragma once

#include <cstdint>
#include <optional>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QMainWindow;

namespace nimbrel::shell {

// A press of the pointer's first button on `window`, at (`x`, `y`) in its pixels.
struct ButtonPress {
  std::uint32_t window;
  double x;
  double y;
};
// The press an xcb event carries: a core button press, or an X Input 2 one (as Qt reads the
// pointer) of the extension whose opcode is `xinput` (0: none); nothing for any other event.
std::optional<ButtonPress> firstButtonPress(const void* xcbEvent, std::uint8_t xinput);

class BlockedMenuBarFilter : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Installs itself on the application for `window`'s menu bar, and becomes the window's child.
  explicit BlockedMenuBarFilter(QMainWindow* window);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QMainWindow> window_;
  bool blocked_ = false;
  // The X Input extension's opcode, through which Qt reads the pointer (0: none).
  std::uint8_t xinput_ = 0;
};

}  // namespace nimbrel::shell
