#include "app/shell/application/dialog_title_width.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>

namespace nimbrel::shell {

QString displayedWindowTitle(const QWidget* window) {
  const QString title = window->windowTitle();
  const QString name = QGuiApplication::applicationDisplayName();
  if (name.isEmpty() || title.endsWith(name)) return title.isEmpty() ? name : title;
  if (title.isEmpty()) return name;
  return title + QStringLiteral(" \u2014 ") + name;
}

int titleBarWidth(const QWidget* window) {
  QFont font = QApplication::font();
  font.setBold(true);
  const QFontMetrics metrics(font);
  // Frames differ; this leaves the padding at both ends and a square button per line height
  // for close, maximise and minimise, so the common frames show the title whole.
  const int padding = 2 * metrics.height();
  const int buttons = 3 * (metrics.height() + 12);
  return metrics.horizontalAdvance(displayedWindowTitle(window)) + padding + buttons;
}

void DialogTitleWidthFilter::fit(QWidget* dialog) {
  int wanted = titleBarWidth(dialog);
  if (const QScreen* screen = dialog->screen()) wanted = std::min(wanted, screen->availableGeometry().width());
  if (qobject_cast<QMessageBox*>(dialog)) {
    // A message box sets its own fixed size from its layout's minimum whenever it shows or its
    // texts change, so the width goes into that minimum: its button row spans the box.
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QLayout* layout = dialog->layout();
    if (!buttons || !layout) return;
    const QMargins margins = layout->contentsMargins();
    buttons->setMinimumWidth(std::max(0, wanted - margins.left() - margins.right()));
    return;
  }
  if (dialog->width() >= wanted) return;
  dialog->setMinimumWidth(wanted);
}

bool DialogTitleWidthFilter::eventFilter(QObject* watched, QEvent* event) {
  // Before the dialog's own show handling, which sizes a message box.
  if (event->type() != QEvent::Show) return false;
  auto* dialog = qobject_cast<QDialog*>(watched);
  if (dialog && dialog->isWindow()) fit(dialog);
  return false;
}

}  // namespace nimbrel::shell
