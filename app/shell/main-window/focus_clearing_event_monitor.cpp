#include "app/shell/main-window/focus_clearing_event_monitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWindow>

namespace nimbrel::shell {

bool isTextInputWidget(const QWidget* widget) {
  return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
         qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget);
}

FocusClearingEventMonitor::FocusClearingEventMonitor(QObject* parent) : QObject(parent) {}

FocusClearingEventMonitor::~FocusClearingEventMonitor() { removeMonitor(); }

void FocusClearingEventMonitor::install(QWidget* view) {
  view_ = view;
  if (installed_ || !qApp) return;
  qApp->installEventFilter(this);
  installed_ = true;
}

void FocusClearingEventMonitor::removeMonitor() {
  if (!installed_) return;
  if (qApp) qApp->removeEventFilter(this);
  installed_ = false;
}

bool FocusClearingEventMonitor::eventFilter(QObject* watched, QEvent* event) {
  // A press reaches its window once, before Qt hands it down (and up again) through the
  // window's widgets, so the window's copy is the one to look at.
  if (event->type() == QEvent::MouseButtonPress && watched->isWindowType()) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::LeftButton || press->button() == Qt::RightButton)
      handleMouseDown(static_cast<QWindow*>(watched), *press);
  }
  return false;
}

void FocusClearingEventMonitor::handleMouseDown(QWindow* window, const QMouseEvent& event) {
  if (!view_) return;
  QWidget* content = view_->window();
  if (!content || !content->isWindow() || content->windowHandle() != window) return;
  QWidget* focused = content->focusWidget();
  if (!focused || !isTextInputWidget(focused)) return;
  const QPoint point = event.position().toPoint();
  // The window's own background counts as a hit on the window.
  QWidget* hit = content->childAt(point);
  if (!hit && content->rect().contains(point)) hit = content;
  if (!hit) return;
  for (QWidget* widget = hit; widget; widget = widget->parentWidget()) {
    if (isTextInputWidget(widget)) return;
    if (widget == content) break;
  }
  focused->clearFocus();
}

}  // namespace nimbrel::shell
