// Dialogs wide enough for their title. The desktop draws a dialog's title in its frame, after
// Qt has appended the application's display name ("Load Failed — Nimbrel Studio"), and cuts it
// short when the dialog is narrower; a message box sizes itself for its message and buttons
// alone, so short alerts lost most of their title. The filter widens every dialog as it shows,
// never beyond its screen.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace nimbrel::shell {

// The title as the desktop shows it: the window's title followed by the application's display
// name, unless it ends with that name already (the rule Qt follows on X11 and Wayland).
QString displayedWindowTitle(const QWidget* window);

// The width a window's frame needs to show `displayedWindowTitle` whole: the text in a bold
// form of the application's font, with room for the frame's padding and its three buttons.
int titleBarWidth(const QWidget* window);

// Widens each dialog that shows (message boxes included) to its `titleBarWidth`, capped at the
// width of the screen's available area; a wider dialog keeps its width. Install it on the
// application.
class DialogTitleWidthFilter : public QObject {
  Q_OBJECT

 public:
  explicit DialogTitleWidthFilter(QObject* parent = nullptr) : QObject(parent) {}
  // Widens `dialog` now, if it needs it.
  static void fit(QWidget* dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace nimbrel::shell
