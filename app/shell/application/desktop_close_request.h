// The desktop's close button on a window that a sheet holds. Qt drops the desktop's close request
// for a window blocked by a window-modal dialog before the window hears of it, so the main window's
// close button did nothing while a sheet, preview or alert showed over it. On X11 this filter hears
// the request itself and asks the window to close, as an unblocked window's button does; elsewhere
// it does nothing.
#pragma once

#include <cstdint>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QWidget;

namespace nimbrel::shell {

class DesktopCloseRequestFilter : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Installs itself on the application for `window`, whose child it becomes.
  explicit DesktopCloseRequestFilter(QWidget* window);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  QPointer<QWidget> window_;
  std::uint32_t protocolsAtom_ = 0;
  std::uint32_t deleteWindowAtom_ = 0;
};

}  // namespace nimbrel::shell
