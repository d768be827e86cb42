/*
 * Stacks three centred cards between equal stretches, which keeps the group in the vertical
 * middle. The workspace card and the recent list act on the model, while the file card hands its
 * URL to the caller's function. The list is filled once at construction and again on the model's
 * signal, both through refreshRecent.
 */
#include "app/shell/main-window/start_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/shell/pickers/recent_workspaces_view.h"
#include "app/shell/pickers/view_file_picker_card.h"
#include "app/shell/pickers/workspace_picker_card.h"

namespace nimbrel::shell {

namespace {

// `card` at most 500 wide, centred in the whole width.
QWidget* centred(QWidget* card, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  card->setMaximumWidth(startScreenCardMaximumWidth);
  // Expanding lets the card grow up to its maximum; its own vertical policy is kept.
  card->setSizePolicy(QSizePolicy::Expanding, card->sizePolicy().verticalPolicy());
  layout->addStretch(1);
  // The factor of 1000 against 1 gives the card nearly all the width until it reaches 500, and the
  // rest goes to the sides: 1200 leaves about 350 on each.
  layout->addWidget(card, 1000);
  layout->addStretch(1);
  return row;
}

}  // namespace

StartScreen::StartScreen(model::NimbrelStudioModel& appModel, std::function<void()> closeWorkspace,
                         std::function<void(const QUrl&)> openFileForViewing, FilePicker picker,
                         QWidget* parent, FileRevealer reveal)
    : QWidget(parent), model_(appModel) {
  setObjectName(QStringLiteral("startScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addStretch(1);
  // The picker is needed twice, so it is moved only at its last use, in the file card below.
  workspaceCard_ =
      new WorkspacePickerCard(appModel, std::move(closeWorkspace), picker, this, std::move(reveal));
  layout->addWidget(centred(workspaceCard_, this));
  recent_ = new RecentWorkspacesView(
      [this](const model::RecentWorkspace& workspace) { model_.openRecentWorkspace(workspace); }, this);
  layout->addWidget(centred(recent_, this));
  viewFileCard_ = new ViewFilePickerCard(std::move(openFileForViewing), std::move(picker), this);
  layout->addWidget(centred(viewFileCard_, this));
  layout->addStretch(1);
  connect(&model_, &model::NimbrelStudioModel::recentWorkspacesChanged, this,
          &StartScreen::refreshRecent);
  refreshRecent();
}

void StartScreen::refreshRecent() {
  const std::vector<model::RecentWorkspace>& workspaces = model_.recentWorkspaces();
  recent_->setWorkspaces(workspaces);
  // The list's parent is the row made by centred. Hiding that row, and not only the list, also
  // takes its spacing out of the column.
  recent_->parentWidget()->setVisible(!workspaces.empty());
}

}  // namespace nimbrel::shell
