// The app's commands (the items of the main window's application menu) in every window of the app.
// Qt lets an application-wide key through only where one of its action's widgets still takes
// input: a window-modal sheet, preview or alert over the main window shuts its menu bar out, so
// Ctrl+Q went nowhere while one showed. Every window of the app therefore carries the commands
// itself from the moment it shows.
#pragma once

#include <QObject>
#include <QPointer>

class QMenu;
class QWidget;

namespace nimbrel::shell {

// Whether `window` may carry the app's commands: a top-level window that draws no actions of its
// own (menus and tool bars list theirs as items, as does a widget whose context menu is its
// actions).
bool carriesApplicationCommands(const QWidget* window);

// Gives each window of the app that shows (sheets, previews, alerts, popovers, viewers) the
// actions of `menu`, whose keys must then use `Qt::ApplicationShortcut`. Install it on the
// application; it lives as long as its parent.
class ApplicationCommandsFilter : public QObject {
  Q_OBJECT

 public:
  ApplicationCommandsFilter(QMenu* menu, QObject* parent);
  // Gives `window` the commands now, if it may carry them.
  void equip(QWidget* window) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QMenu> menu_;
};

}  // namespace nimbrel::shell
