// The card through which a workspace is created, opened and closed, and the sheet in which a new
// workspace is named. The sheet refuses names that cannot be used before "Create" is pressed;
// every workspace operation itself is the model's, which reports its own failures.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QToolButton>
#include <QString>
#include <QWidget>

#include "app/model/nimbrel_studio_model.h"
#include "app/records/workspace_root.h"
#include "app/shell/pickers/file_picker.h"
#include "app/shell/pickers/picker_card.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace nimbrel::shell {

// Why the typed name cannot be created, in the order the checks run; none when it can.
std::optional<QString> workspaceNameValidationMessage(const std::string& typed,
                                                      const std::string& rootFolderName,
                                                      const std::string& folderSuffix,
                                                      const records::DocumentsFolderLookup& documents);
// Where the workspace will go: "Workspace: ..." for a valid name, "Workspace folder: ..." (the
// root) otherwise, "~/Documents/<root>" when the root cannot be found.
QString workspaceFolderDescription(const std::string& typed, const std::string& rootFolderName,
                                   const std::string& folderSuffix,
                                   const records::DocumentsFolderLookup& documents);

class CreateWorkspaceSheet : public QDialog {
  Q_OBJECT

 public:
  // `onCreate` gets the trimmed name and answers whether the workspace was made; the sheet closes
  // only then.
  CreateWorkspaceSheet(std::string rootFolderName, std::string folderSuffix,
                       records::DocumentsFolderLookup documents,
                       std::function<bool(const std::string&)> onCreate, QWidget* parent);
  QLineEdit* nameField() const { return name_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* folderLine() const { return folder_; }
  // Empty while the name can be created.
  QString validationText() const;
  void create();

 private:
  void refresh();

  std::string rootFolderName_;
  std::string folderSuffix_;
  records::DocumentsFolderLookup documents_;
  std::function<bool(const std::string&)> onCreate_;
  QLineEdit* name_;
  QLabel* folder_;
  QLabel* validation_;
  QPushButton* cancel_;
  QPushButton* create_;
};

class WorkspacePickerCard : public QWidget {
  Q_OBJECT

 public:
  WorkspacePickerCard(model::NimbrelStudioModel& appModel, std::function<void()> closeWorkspace,
                      FilePicker picker, QWidget* parent = nullptr,
                      FileRevealer reveal = revealInFileManager);

  QString workspaceTitle() const;
  QString workspacePath() const;
  void startNewWorkspace();
  void chooseWorkspaceFolder();
  CreateWorkspaceSheet* createSheet() const { return sheet_; }
  QPushButton* newWorkspaceButton() const { return newButton_; }
  QPushButton* openWorkspaceButton() const { return openButton_; }
  QWidget* closeButton() const { return closeButton_; }
  PickerCardTapLayer* tapLayer() const { return tapLayer_; }
  FinderArrowButton* finderButton() const { return finder_; }
  QLabel* emptyPathLabel() const { return emptyPath_; }
  PickerInfoCardContent* openCardContent() const { return content_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void paintSymbols();
  std::optional<std::filesystem::path> workspaceRoot() const;

  model::NimbrelStudioModel& model_;
  std::function<void()> closeWorkspace_;
  FilePicker picker_;
  QStackedLayout* forms_;
  QWidget* emptyForm_;
  QLabel* emptyIcon_;
  QLabel* emptyPath_;
  QPushButton* newButton_;
  QPushButton* openButton_;
  QWidget* openForm_;
  PickerInfoCardContent* content_;
  PickerCardTapLayer* tapLayer_;
  QToolButton* closeButton_;
  FinderArrowButton* finder_;
  QPointer<CreateWorkspaceSheet> sheet_;
};

}  // namespace nimbrel::shell
