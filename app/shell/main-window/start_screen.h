// The main window's screen while no workspace is open: the workspace card, the recent workspaces
// (only while there are any) and the card for viewing a file, each at most 500 wide, centred.
#pragma once

#include <functional>

#include <QUrl>
#include <QWidget>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/pickers/file_picker.h"
#include "app/shell/pickers/picker_card.h"

namespace nimbrel::shell {

class RecentWorkspacesView;
class ViewFilePickerCard;
class WorkspacePickerCard;

inline constexpr int startScreenCardMaximumWidth = 500;

class StartScreen : public QWidget {
  Q_OBJECT

 public:
  StartScreen(model::NimbrelStudioModel& appModel, std::function<void()> closeWorkspace,
              std::function<void(const QUrl&)> openFileForViewing, FilePicker picker,
              QWidget* parent = nullptr, FileRevealer reveal = revealInFileManager);
  WorkspacePickerCard* workspaceCard() const { return workspaceCard_; }
  RecentWorkspacesView* recentWorkspaces() const { return recent_; }
  ViewFilePickerCard* viewFileCard() const { return viewFileCard_; }

 private:
  void refreshRecent();

  model::NimbrelStudioModel& model_;
  WorkspacePickerCard* workspaceCard_;
  RecentWorkspacesView* recent_;
  ViewFilePickerCard* viewFileCard_;
};

}  // namespace nimbrel::shell
