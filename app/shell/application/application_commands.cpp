/*
 * Adds the actions of one menu to each qualifying window as it shows, so that their shortcuts work
 * there. The menu is read afresh at each show, and the windows only refer to its actions without
 * owning them.
 */
#include "app/shell/application/application_commands.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QWidget>

namespace nimbrel::shell {

bool carriesApplicationCommands(const QWidget* window) {
  if (!window || !window->isWindow()) return false;
  if (qobject_cast<const QMenu*>(window) || qobject_cast<const QMenuBar*>(window) ||
      qobject_cast<const QToolBar*>(window))
    return false;
  return window->contextMenuPolicy() != Qt::ActionsContextMenu;
}

ApplicationCommandsFilter::ApplicationCommandsFilter(QMenu* menu, QObject* parent)
    : QObject(parent), menu_(menu) {}

void ApplicationCommandsFilter::equip(QWidget* window) const {
  if (!menu_ || !carriesApplicationCommands(window)) return;
  const QList<QAction*> carried = window->actions();
  for (QAction* action : menu_->actions()) {
    // Only direct items are taken; submenus are not searched. The contains() test keeps a window
    // that shows again from being given the same action twice.
    if (action->isSeparator() || action->menu() || carried.contains(action)) continue;
    window->addAction(action);
  }
}

bool ApplicationCommandsFilter::eventFilter(QObject* watched, QEvent* event) {
  // Show comes before the window can take a key, and again whenever it comes back.
  if (event->type() == QEvent::Show && watched->isWidgetType()) equip(static_cast<QWidget*>(watched));
  // The event is passed on, so the window still handles its own Show.
  return QObject::eventFilter(watched, event);
}

}  // namespace nimbrel::shell
