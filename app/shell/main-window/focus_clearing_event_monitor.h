// The window-wide rule that a click outside every text field ends text editing: an application
// event filter anchored on a view of the main window. When a text field of that window is being
// edited and a mouse button goes down in the same window outside any text field, the window's
// focus is cleared, which commits the edit. The click itself always goes on to its target; clicks
// in other windows are left alone.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QMouseEvent;
class QWindow;

namespace nimbrel::shell {

class FocusClearingEventMonitor : public QObject {
  Q_OBJECT
 public:
  explicit FocusClearingEventMonitor(QObject* parent = nullptr);
  ~FocusClearingEventMonitor() override;

  // Remembers `view` (weakly) as the anchor, and installs the filter on the application once.
  void install(QWidget* view);
  // Takes the filter off the application; safe to call more than once.
  void removeMonitor();
  bool isInstalled() const { return installed_; }

  // Clears the anchor window's focus when the press calls for it; never consumes the event.
  void handleMouseDown(QWindow* window, const QMouseEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> view_;
  bool installed_ = false;
};

// A text field or text view: the widgets whose clicks keep the editing going.
bool isTextInputWidget(const QWidget* widget);

}  // namespace nimbrel::shell
