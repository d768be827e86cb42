// The main window's content: it owns the window's workspace model (made the first time the
// window needs it), shows the start screen while no workspace is open and the workspace screen
// while one is, and holds what belongs to the window as a whole: the four alerts (the model's
// failure, "Unsupported File", "Memory Warning", "Stop Current Process?"), the settings sheet,
// the toolbar's update and settings buttons, and the reactions to being shown, to the app
// becoming active and to some model changes. It reads the model's published values and calls its
// operations; the model never refers to it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/pickers/file_picker.h"
#include "app/shell/pickers/input_picker_card.h"
#include "app/shell/main-window/pending_process_stop_action.h"
#include "app/shell/sections/splat_generation_section.h"
#include "app/web-sheet/web_link_policy.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nimbrel::shell {

using websheet::DesktopURLOpener;

class AlertQueue;
class AppUpdateController;
class PrepareImagesSection;
class ReconstructionSection;
class RunAllRow;
class StepSection;
class WorkspacePickerCard;

using ModelFactory = std::function<std::unique_ptr<model::NimbrelStudioModel>(
    const model::NimbrelStudioConfiguration&)>;
// The production model: the real services, with the session's sleep inhibitor.
ModelFactory productionModelFactory();

// The distribution's commands the COLMAP help offers for copying.
struct InstallCommands {
  QString packageManagerCommand;  // how to refresh the package lists
  QString colmapInstallCommand;
};
InstallCommands distributionInstallCommands();

// The most viewers one request opens, whichever way its files came (the command line, a later
// launch's hand-over, the Open panel, a drop): each viewer holds its whole picture or scene, and two
// dozen large panoramas at once took the machine's memory. Viewers opened by earlier requests stay.
inline constexpr int maximumFilesViewedAtOnce = 4;

class NimbrelStudioView : public QWidget {
  Q_OBJECT

 signals:
  // The app has begun to end: its steps are being stopped, and it quits once they have.
  void quitStarted();

 public:
  NimbrelStudioView(model::NimbrelStudioConfiguration configuration, ModelFactory makeModel,
                    AppUpdateController* updateController, QWidget* parent = nullptr,
                    DesktopURLOpener openURL = {});
  ~NimbrelStudioView() override;

  const model::NimbrelStudioConfiguration& configuration() const { return configuration_; }
  const InstallCommands& installCommands() const { return installCommands_; }
  // The window's model, made on first use.
  model::NimbrelStudioModel& appModel();

  bool hasWorkspaceAndInput();
  void requestProcessStopAction(PendingProcessStopAction action);
  void performProcessStopAction(PendingProcessStopAction action);
  const std::optional<PendingProcessStopAction>& pendingProcessStopAction() const {
    return pendingProcessStopAction_;
  }
  void validateReconstructionMode();

  // Quitting or closing the window: while a step runs, asks "Stop Current Process?" first; on
  // "Quit" every task is cancelled and the children are waited for (bounded) before `proceed`
  // runs. Without a running step `proceed` runs at once.
  void requestQuit(std::function<void()> proceed);
  bool isQuitting() const { return isQuitting_; }
  // The quit goes ahead (confirmed, or asked for by a signal): the model's work is cancelled for
  // the quit (its background work too), and quitStarted is emitted, the first time only.
  void markQuitting();
  // Cancels every task, then runs `then` once the tasks and their child processes have ended,
  // or once the wait's bound has passed.
  void stopAllTasksThen(std::function<void()> then);

  // Viewing files: the flow that classifies and opens them is installed by the view-file flow;
  // until then requests go nowhere.
  using ViewFileHandler = std::function<void(const QUrl&)>;
  void setViewFileHandler(ViewFileHandler handler) { viewFileHandler_ = std::move(handler); }
  void viewFile(const QUrl& url);
  // The files of one request, the one way every road views files: the first
  // `maximumFilesViewedAtOnce` are viewed, and an alert says how many others were not and why.
  void viewFiles(const QList<QUrl>& files);
  // The "Unsupported File" alert with `message`.
  void showViewFileError(const QString& message);

  // The screens' places: the start screen is replaced by its own view as it is built.
  void setStartScreen(QWidget* screen);
  QWidget* startScreen() const { return startScreen_; }
  QWidget* workspaceScreen() const { return workspaceScreen_; }

  // The panels the workspace header's cards open (Qt's file dialog until replaced) and the
  // input video's preview sheet.
  void setFilePicker(FilePicker picker) { filePicker_ = std::move(picker); }
  void setVideoPreviewOpener(VideoPreviewOpener opener) { openPreview_ = std::move(opener); }
  WorkspacePickerCard* workspaceCard() const { return workspaceCard_; }
  InputPickerCard* inputCard() const { return inputCard_; }
  RunAllRow* runAllRow() const { return runAllRow_; }
  PrepareImagesSection* prepareImagesSection() const { return prepareSection_; }
  ReconstructionSection* reconstructionSection() const { return reconstructionSection_; }

  // Whether the preparation options are open (the Prepare Images section's gear).
  bool isShowingExtractionOptions() const { return isShowingExtractionOptions_; }
  void setShowingExtractionOptions(bool showing);

  // The toolbar's items ("Update" while an update is available, then the settings gear).
  QWidget* toolbarItems() const { return toolbarItems_; }
  void showAboutSheet();
  AboutSheet* aboutSheet() const { return aboutSheet_; }
  AlertQueue& alerts() const { return *alerts_; }

  bool isShowingColmapLog() const { return isShowingColmapLog_; }
  void setShowingColmapLog(bool showing);
  // The Structure-from-Motion sub-section's details and options popover.
  bool isShowingSfMDetails() const { return isShowingSfMDetails_; }
  void setShowingSfMDetails(bool showing);
  bool isShowingSfMOptions() const { return isShowingSfMOptions_; }
  void setShowingSfMOptions(bool showing);
  // The Splat Generation sub-section's details and options popover.
  bool isShowingSplatDetails() const { return isShowingSplatDetails_; }
  void setShowingSplatDetails(bool showing);
  bool isShowingSplatOptions() const { return isShowingSplatOptions_; }
  void setShowingSplatOptions(bool showing);
  SplatGenerationSection* splatGenerationSection() const { return splatSection_; }
  // Where a finished run's View button opens its RAD file (the window manager's `openWindow`).
  void setWindowOpener(WindowOpener opener);

  // The COLMAP install help: the flag, and the sheet that shows it (none until installed; it
  // calls `dismiss` when it closes).
  using ColmapInstallHelpPresenter =
      std::function<void(QWidget* window, const InstallCommands& commands, std::function<void()> dismiss)>;
  void setColmapInstallHelpPresenter(ColmapInstallHelpPresenter presenter) {
    colmapInstallHelpPresenter_ = std::move(presenter);
  }
  bool showColmapInstallHelp() const { return showColmapInstallHelp_; }
  void presentColmapInstallHelp(bool showing);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildLayout();
  void paintSymbols();
  void bindModel();
  void updateScreens();
  void updateHeader();
  // The sections read the window's flags again, after the click that changed one has run.
  void refreshReconstructionLater();
  // Takes the model's error into the errors still to show, in the order they came.
  void noteModelError();
  void showModelErrorAlert();
  void showMemoryWarningAlert();

  model::NimbrelStudioConfiguration configuration_;
  InstallCommands installCommands_;
  ModelFactory makeModel_;
  AppUpdateController* updateController_;
  DesktopURLOpener openURL_;
  std::unique_ptr<model::NimbrelStudioModel> model_;
  AlertQueue* alerts_ = nullptr;
  // Errors raised and not yet acknowledged, the one on screen (or next to show) first.
  std::deque<QString> pendingErrors_;
  ViewFileHandler viewFileHandler_;

  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  QWidget* startScreen_ = nullptr;
  QLabel* startPrompt_ = nullptr;
  QWidget* workspaceScreen_ = nullptr;
  QWidget* headerRow_ = nullptr;
  WorkspacePickerCard* workspaceCard_ = nullptr;
  InputPickerCard* inputCard_ = nullptr;
  RunAllRow* runAllRow_ = nullptr;
  PrepareImagesSection* prepareSection_ = nullptr;
  ReconstructionSection* reconstructionSection_ = nullptr;
  SplatGenerationSection* splatSection_ = nullptr;
  QWidget* toolbarItems_ = nullptr;
  QToolButton* gear_ = nullptr;
  QPointer<AboutSheet> aboutSheet_;

  std::optional<PendingProcessStopAction> pendingProcessStopAction_;
  bool isShowingViewFileError_ = false;
  QString viewFileErrorMessage_;
  bool isShowingColmapLog_ = false;
  bool isShowingExtractionOptions_ = false;
  bool isShowingSfMDetails_ = false;
  bool isShowingSfMOptions_ = false;
  bool isShowingSplatDetails_ = false;
  bool isShowingSplatOptions_ = false;
  bool showColmapInstallHelp_ = false;
  ColmapInstallHelpPresenter colmapInstallHelpPresenter_;
  FilePicker filePicker_ = qtFilePicker();
  VideoPreviewOpener openPreview_ = inputVideoPreviewOpener();
  bool wasOperationLogEmpty_ = true;
  bool hasBeenShown_ = false;
  bool isQuitting_ = false;
  std::shared_ptr<void> stopWait_;
};

}  // namespace nimbrel::shell
