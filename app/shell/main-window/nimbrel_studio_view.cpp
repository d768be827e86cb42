/*
 * Builds the app's main view and ties it to one model, made on first use and kept until the view
 * is destroyed. Construction has a fixed order: widgets are built, model signals are connected,
 * then the screens are set from the model's present state. After that, controls call the model or
 * the view's flag setters, and signals or queued refreshes bring the widgets up to date. Closing
 * the workspace, clearing the input and quitting ask first when tasks run, then cancel them and
 * wait within a bound before going on. Errors, warnings and questions share one alert queue.
 */
#include "app/shell/main-window/nimbrel_studio_view.h"

#include <QFile>
#include <algorithm>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/model_services.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/main-window/child_process_wait.h"
#include "app/shell/sheets/colmap_help_sheet.h"
#include "app/shell/main-window/focus_clearing_event_monitor.h"
#include "app/shell/sheets/install_commands.h"
#include "app/shell/controls/option_popovers.h"
#include "app/shell/sections/prepare_images_section.h"
#include "app/shell/sections/reconstruction_section.h"
#include "app/shell/sections/result_statistics.h"
#include "app/shell/main-window/run_all_row.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_section.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/main-window/transitions.h"
#include "app/shell/pickers/workspace_picker_card.h"
#include "app/sleep-inhibitor/logind_inhibitor.h"

namespace nimbrel::shell {
namespace {

// AlertQueue tells requests apart by these keys alone. A second request with the same key replaces
// a waiting one and is ignored while that alert shows, so alerts that must not displace each other
// need different keys.
constexpr const char* errorAlertKey = "error";
constexpr const char* viewFileErrorKey = "viewFileError";
constexpr const char* filesNotViewedKey = "filesNotViewed";
constexpr const char* memoryWarningKey = "memoryWarning";
constexpr const char* stopProcessKey = "stopProcess";
constexpr const char* quitKey = "quit";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The column of the window: at most 900 points wide, centred in the full width.
class CentredColumn : public QWidget {
 public:
  explicit CentredColumn(QWidget* column, QWidget* parent = nullptr) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The two stretches of 1 against the column's 1000 matter once the column reaches its maximum.
    // In a width of 800 the column gets about 798; in 1200 it stops at 900 and each side takes
    // about 150.
    row->addStretch(1);
    column->setMaximumWidth(900);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(column, 1000);
    row->addStretch(1);
  }
};

}  // namespace

ModelFactory productionModelFactory() {
  return [](const model::NimbrelStudioConfiguration& configuration) {
    model::ModelServices services = model::productionModelServices();
    // The inhibitor has to be set before the services are moved into the model.
    services.sleepInhibitor = sleep::systemSleepInhibitor();
    return std::make_unique<model::NimbrelStudioModel>(configuration, std::move(services));
  };
}

InstallCommands distributionInstallCommands() {
  QFile release(QStringLiteral("/etc/os-release"));
  std::string text;
  // If the file cannot be opened the text stays empty, and packageInstallCommands() still decides
  // what to offer.
  if (release.open(QIODevice::ReadOnly)) text = release.readAll().toStdString();
  const PackageInstallCommands commands = packageInstallCommands(text);
  return {qs(commands.refresh), qs(commands.installColmap)};
}

NimbrelStudioView::NimbrelStudioView(model::NimbrelStudioConfiguration configuration,
                                     ModelFactory makeModel, AppUpdateController* updateController,
                                     QWidget* parent, DesktopURLOpener openURL)
    : QWidget(parent),
      configuration_(std::move(configuration)),
      installCommands_(distributionInstallCommands()),
      makeModel_(std::move(makeModel)),
      updateController_(updateController),
      openURL_(std::move(openURL)),
      alerts_(new AlertQueue(this)),
      colmapInstallHelpPresenter_([](QWidget* window, const InstallCommands& commands, std::function<void()> dismiss) {
        showColmapHelpSheet(window, commands, std::move(dismiss));
      }) {
  setObjectName(QStringLiteral("nimbrelStudioView"));
  // A click anywhere outside the window's text fields ends their editing.
  (new FocusClearingEventMonitor(this))->install(this);
  // The cards and sections built here take the model by reference, so the first appModel() call
  // happens inside and the model exists before its signals are connected.
  buildLayout();
  // The screens show what the model says from the start, so the model is made now.
  bindModel();
  updateScreens();
}

NimbrelStudioView::~NimbrelStudioView() {
  // Dropping the token first ends a stop wait that is still polling, so its callback cannot run
  // into a view that is half destroyed.
  stopWait_.reset();
  if (model_) {
    model_->disconnect(this);
    // The rows outlive the model (children go after the members): they must not hear its end.
    for (QObject* row : std::initializer_list<QObject*>{runAllRow_, prepareSection_, workspaceCard_, inputCard_}) {
      model_->disconnect(row);
      for (QObject* part : row->findChildren<QObject*>()) model_->disconnect(part);
    }
    for (QObject* part : reconstructionSection_->findChildren<QObject*>()) model_->disconnect(part);
    model_->disconnect(reconstructionSection_);
  }
}

// Makes the model on the first call and returns the same one from then on. Callbacks across the
// view keep plain pointers and references to it, so replacing the model later would leave them
// dangling.
model::NimbrelStudioModel& NimbrelStudioView::appModel() {
  if (!model_) model_ = makeModel_(configuration_);
  return *model_;
}

// Runs once, from the constructor. Both screens are created here and share the column;
// updateScreens() later decides which one is visible, so neither needs rebuilding when a workspace
// opens or closes.
void NimbrelStudioView::buildLayout() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("workspaceScroll"));
  // The scroll area stretches its content to the viewport. Without this the column would keep its
  // preferred size, and the stretches that centre the start screen would have no room to fill.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);

  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("workspaceColumn"));
  column_->setFont(shellFont(ShellFont::body));
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(22, 22, 22, 22);
  columnLayout_->setSpacing(14);
  // The column was made without a parent: the layout in CentredColumn adopts it, and the scroll
  // area takes ownership of the wrapper.
  scroll_->setWidget(new CentredColumn(column_));

  // Start screen: until the start screen's own view replaces it, the model's prompt.
  startScreen_ = new QWidget(column_);
  startScreen_->setObjectName(QStringLiteral("startScreen"));
  auto* startLayout = new QVBoxLayout(startScreen_);
  startLayout->addStretch(1);
  auto* startTitle = new QLabel(qs(configuration_.appDisplayName), startScreen_);
  startTitle->setFont(systemFont(28, QFont::DemiBold));
  startTitle->setAlignment(Qt::AlignCenter);
  startLayout->addWidget(startTitle);
  startPrompt_ = new QLabel(startScreen_);
  startPrompt_->setObjectName(QStringLiteral("startPrompt"));
  startPrompt_->setAlignment(Qt::AlignCenter);
  startLayout->addWidget(startPrompt_);
  startLayout->addStretch(1);
  columnLayout_->addWidget(startScreen_, 1);

  // Workspace screen: the header block, then the two step sections while an input is set.
  workspaceScreen_ = new QWidget(column_);
  workspaceScreen_->setObjectName(QStringLiteral("workspaceScreen"));
  auto* workspaceLayout = new QVBoxLayout(workspaceScreen_);
  workspaceLayout->setContentsMargins(0, 0, 0, 0);
  workspaceLayout->setSpacing(8);
  // The header row: the workspace card, and the input card while a workspace is open. The cards'
  // panels go through the picker installed now or later, so tests can answer them.
  FilePicker picker = [this](QWidget* parent, const FilePickerRequest& request,
                             std::function<void(std::optional<QUrl>)> done) {
    // With no picker installed the request is dropped and `done` is not called.
    if (filePicker_) filePicker_(parent, request, std::move(done));
  };
  headerRow_ = new QWidget(workspaceScreen_);
  headerRow_->setObjectName(QStringLiteral("workspaceHeaderRow"));
  auto* header = new QHBoxLayout(headerRow_);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(12);
  // Closing is not passed straight to the model. It goes through requestProcessStopAction(), which
  // asks first when a task is running, as does clearing the input below.
  workspaceCard_ = new WorkspacePickerCard(
      appModel(), [this] { requestProcessStopAction(PendingProcessStopAction::closeWorkspace); }, picker,
      headerRow_);
  header->addWidget(workspaceCard_, 1, Qt::AlignVCenter);
  model::NimbrelStudioModel* m = &appModel();
  inputCard_ = new InputPickerCard(
      {[m] { return m->inputPath(); }, [m](const std::filesystem::path& path) { m->chooseInput(path); }},
      [this] { requestProcessStopAction(PendingProcessStopAction::clearInput); }, picker, headerRow_,
      [this](QWidget* window, const QUrl& url) { return openPreview_ ? openPreview_(window, url) : nullptr; });
  header->addWidget(inputCard_, 1, Qt::AlignVCenter);
  workspaceLayout->addWidget(headerRow_);
  runAllRow_ = new RunAllRow(appModel(), workspaceScreen_);
  workspaceLayout->addWidget(runAllRow_);

  // The flags for open panels live in this view. A section reads its flag through the first
  // function and changes it through the second, whose setter also queues the section's refresh, so
  // a section must not keep a copy of its own.
  prepareSection_ = new PrepareImagesSection(
      appModel(), BoolBinding{[this] { return isShowingExtractionOptions_; },
                              [this](bool showing) { setShowingExtractionOptions(showing); }},
      workspaceScreen_);
  prepareSection_->setOptionsPopover(extractionOptionsPopoverContent(appModel()));
  workspaceLayout->addWidget(prepareSection_);

  reconstructionSection_ = new ReconstructionSection(
      appModel(),
      SfMSectionBindings{
          {[this] { return isShowingSfMDetails_; }, [this](bool showing) { setShowingSfMDetails(showing); }},
          {[this] { return isShowingSfMOptions_; }, [this](bool showing) { setShowingSfMOptions(showing); }},
          {[this] { return isShowingColmapLog_; }, [this](bool showing) { setShowingColmapLog(showing); }},
          [this](bool showing) { presentColmapInstallHelp(showing); }},
      workspaceScreen_);
  splatSection_ = new SplatGenerationSection(
      appModel(),
      BoolBinding{[this] { return isShowingSplatDetails_; }, [this](bool showing) { setShowingSplatDetails(showing); }},
      BoolBinding{[this] { return isShowingSplatOptions_; }, [this](bool showing) { setShowingSplatOptions(showing); }});
  splatSection_->statisticsRow()->layout()->addWidget(
      new SplatSummaryStats(appModel(), splatSection_->statisticsRow()));
  // The splat section is not added to the workspace layout: the reconstruction section receives it
  // as content and gives it its place.
  reconstructionSection_->setSplatGenerationContent(splatSection_);
  workspaceLayout->addWidget(reconstructionSection_);
  workspaceLayout->addStretch(1);
  columnLayout_->addWidget(workspaceScreen_, 1);

  // Toolbar: "Update" while an update is available, then the settings gear.
  toolbarItems_ = new QWidget(this);
  toolbarItems_->setObjectName(QStringLiteral("toolbarItems"));
  auto* items = new QHBoxLayout(toolbarItems_);
  items->setContentsMargins(0, 0, 6, 0);
  items->setSpacing(8);
  // Without an update controller the toolbar holds just the gear.
  if (updateController_) items->addWidget(updateController_->makeUpdateButton(toolbarItems_));
  gear_ = new QToolButton(toolbarItems_);
  gear_->setObjectName(QStringLiteral("settingsButton"));
  gear_->setAutoRaise(true);
  gear_->setToolTip(QStringLiteral("Settings"));
  connect(gear_, &QToolButton::clicked, this, &NimbrelStudioView::showAboutSheet);
  items->addWidget(gear_);
  paintSymbols();
}

void NimbrelStudioView::bindModel() {
  model::NimbrelStudioModel& m = appModel();
  using M = model::NimbrelStudioModel;
  // Each of these can change which screen or section is due. updateScreens() reads everything
  // afresh from the model, so the order in which the signals arrive does not matter.
  for (auto signal : {&M::outputFolderChanged, &M::inputPathChanged, &M::workspaceNameChanged,
                      &M::inputAnalysisChanged}) {
    connect(&m, signal, this, &NimbrelStudioView::updateScreens);
  }
  // The duration affects the input card's status and no visibility, so the header alone is
  // updated.
  connect(&m, &M::inputVideoDurationSecondsChanged, this, &NimbrelStudioView::updateHeader);
  connect(&m, &M::isShowingErrorChanged, this, &NimbrelStudioView::noteModelError);
  // A new error while the alert is open changes only the message: it waits its own alert.
  connect(&m, &M::errorMessageChanged, this, &NimbrelStudioView::noteModelError);
  connect(&m, &M::isShowingMemoryWarningChanged, this, [this] {
    if (model_->isShowingMemoryWarning()) showMemoryWarningAlert();
  });
  connect(&m, &M::operationLogChanged, this, [this] {
    const bool empty = model_->operationLog().empty();
    // The log panel closes when the log goes from filled to empty, as from 3 entries to 0. An
    // empty log that is reported empty again changes nothing, and a log that fills up does not
    // open the panel.
    if (empty != wasOperationLogEmpty_ && empty) setShowingColmapLog(false);
    wasOperationLogEmpty_ = empty;
  });
  // Takes the starting state, so that the first signal is compared with what the model really
  // held.
  wasOperationLogEmpty_ = m.operationLog().empty();
  connect(&m, &M::workspaceSettingsChanged, this, &NimbrelStudioView::validateReconstructionMode);
  // The user may have installed COLMAP while another application was in front, so the model is
  // asked to look again on each return to this one.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && model_) model_->refreshColmapExecutableIfIdle();
  });
  // The super-user switch of an open sheet follows the setting.
  connect(&m, &M::workspaceSettingsChanged, this, [this] {
    if (aboutSheet_) aboutSheet_->refresh();
  });
  // Alerts already raised before the window bound to the model.
  if (m.isShowingError()) noteModelError();
  if (m.isShowingMemoryWarning()) showMemoryWarningAlert();
}

// Three states are possible: with no workspace the start screen shows; with a workspace alone, the
// header with both cards; with an input as well, the run row and the step sections too. It sets
// every visibility from the model and may be called at any time after buildLayout().
void NimbrelStudioView::updateScreens() {
  model::NimbrelStudioModel& m = appModel();
  const bool hasWorkspace = m.outputFolder().has_value();
  startScreen_->setVisible(!hasWorkspace);
  workspaceScreen_->setVisible(hasWorkspace);
  // The prompt label is null once setStartScreen() has replaced the placeholder.
  if (startPrompt_) startPrompt_->setText(qs(m.workspacePromptText()));
  updateHeader();
  const bool sections = hasWorkspaceAndInput();
  setVisibleWithTransition(inputCard_, hasWorkspace, TransitionEdge::trailing);
  setVisibleWithTransition(runAllRow_, sections, TransitionEdge::top);
  prepareSection_->setVisible(sections);
  reconstructionSection_->setVisible(sections);
}

void NimbrelStudioView::updateHeader() {
  model::NimbrelStudioModel& m = appModel();
  inputCard_->setStatus(inputStatusLabel(m), inputStatusColor(m, palette()));
}

void NimbrelStudioView::setShowingExtractionOptions(bool showing) {
  isShowingExtractionOptions_ = showing;
  // Later, not now: the gear's own click may be what set the flag, and a refresh replaces the
  // header's actions while that click still runs one of them.
  QMetaObject::invokeMethod(prepareSection_, &PrepareImagesSection::refresh, Qt::QueuedConnection);
}

void NimbrelStudioView::setShowingColmapLog(bool showing) {
  isShowingColmapLog_ = showing;
  refreshReconstructionLater();
}

void NimbrelStudioView::setShowingSfMDetails(bool showing) {
  isShowingSfMDetails_ = showing;
  refreshReconstructionLater();
}

void NimbrelStudioView::setShowingSfMOptions(bool showing) {
  isShowingSfMOptions_ = showing;
  refreshReconstructionLater();
}

void NimbrelStudioView::setShowingSplatDetails(bool showing) {
  isShowingSplatDetails_ = showing;
  // The call is posted to the section itself, so Qt discards it if the section is destroyed before
  // the event loop gets there.
  QMetaObject::invokeMethod(splatSection_, &SplatGenerationSection::refresh, Qt::QueuedConnection);
}

void NimbrelStudioView::setShowingSplatOptions(bool showing) {
  isShowingSplatOptions_ = showing;
  QMetaObject::invokeMethod(splatSection_, &SplatGenerationSection::refresh, Qt::QueuedConnection);
}

void NimbrelStudioView::setWindowOpener(WindowOpener opener) { splatSection_->setWindowOpener(std::move(opener)); }

void NimbrelStudioView::refreshReconstructionLater() {
  // Later, not now: a header's click may be what set the flag, and a refresh replaces the
  // header's actions while that click still runs one of them.
  QMetaObject::invokeMethod(reconstructionSection_->sfmSection(), &SfMSection::refresh, Qt::QueuedConnection);
}

void NimbrelStudioView::presentColmapInstallHelp(bool showing) {
  // Asking again while the help is up does nothing, so one sheet is presented at a time. The
  // dismiss callback lowers the flag, which lets the help be shown again; passing false does no
  // more than that and closes no sheet.
  if (showColmapInstallHelp_ == showing) return;
  showColmapInstallHelp_ = showing;
  if (showing && colmapInstallHelpPresenter_)
    colmapInstallHelpPresenter_(this, installCommands_, [this] { presentColmapInstallHelp(false); });
}

bool NimbrelStudioView::hasWorkspaceAndInput() {
  return appModel().outputFolder().has_value() && appModel().inputPath().has_value();
}

// Carries out the action at once when no task runs. Otherwise it asks, and a confirmed stop passes
// through stopAllTasksThen() before performProcessStopAction() touches the model.
void NimbrelStudioView::requestProcessStopAction(PendingProcessStopAction action) {
  if (!appModel().isAnyWorkspaceTaskRunning()) {
    performProcessStopAction(action);
    return;
  }
  pendingProcessStopAction_ = action;
  AlertRequest alert;
  alert.key = stopProcessKey;
  alert.title = QStringLiteral("Stop Current Process?");
  alert.message = QString::fromUtf8(stopConfirmationMessage(action));
  // AlertQueue calls onClose before the button's action, so the pending action is already cleared
  // when the button runs. That is why the button's function captures `action` by value instead of
  // reading the member.
  alert.onClose = [this] { pendingProcessStopAction_.reset(); };
  alert.buttons.push_back({QString::fromUtf8(stopConfirmationButton(action)),
                           QMessageBox::DestructiveRole, [this, action] {
                             // The model refuses a new selection while a task's handle is set,
                             // so the action waits for the cancelled steps to end.
                             stopAllTasksThen([this, action] { performProcessStopAction(action); });
                           }});
  // As the one button with the reject role, it is also what Qt picks for Escape. Its empty action
  // leaves the tasks running.
  alert.buttons.push_back({QStringLiteral("Keep Running"), QMessageBox::RejectRole, {}});
  alerts_->request(std::move(alert));
}

// Cancels the tasks and calls `then` when they and their child processes have ended, or when the
// wait's default bound of 10 seconds has passed, so `then` must cope with a process that is still
// alive. If nothing runs, `then` is called before this returns. A new call replaces the token of a
// wait in progress, whose own `then` is never called.
void NimbrelStudioView::stopAllTasksThen(std::function<void()> then) {
  model::NimbrelStudioModel& m = appModel();
  m.cancelAllTasks();
  stopWait_ = waitForChildProcesses(
      [this] {
        return model_ && (model_->isAnyWorkspaceTaskRunning() || model_->hasRunningChildProcesses());
      },
      m.services().startTimer, [this, then](bool) {
        // The wait moves this function out of its state before calling it, so dropping the token
        // here does not destroy the closure while it runs.
        stopWait_.reset();
        then();
      });
}

void NimbrelStudioView::performProcessStopAction(PendingProcessStopAction action) {
  model::NimbrelStudioModel& m = appModel();
  // No widget is refreshed here, because bindModel() has updateScreens() listening for changes of
  // both values.
  if (action == PendingProcessStopAction::closeWorkspace) {
    m.chooseOutputFolder(std::nullopt);
  } else {
    m.chooseInput(std::nullopt);
  }
}

void NimbrelStudioView::validateReconstructionMode() {
  model::NimbrelStudioModel& m = appModel();
  // The setter below changes the settings, whose signal leads back to this method. The mode is
  // local by then, so the nested call returns here and the recursion ends.
  if (m.workspaceSettings().reconstructionMode.value != records::ReconstructionMode::cloud) return;
  // A workspace left in cloud mode (by an older record, or another build) would hide both
  // sub-sections with nothing to run them, when this build has no cloud.
  if (isCloudReconstructionAvailable && !m.cloudImageLimitMessage()) return;
  // The setter runs the model's mode-change handling with cloud as the previous mode.
  m.setWorkspaceSetting(&records::WorkspaceSettings::reconstructionMode, records::ReconstructionMode::local);
}

void NimbrelStudioView::markQuitting() {
  if (isQuitting_) return;
  // The flag is raised before the model and the listeners are told, so anything they set off
  // already sees that the app is quitting, and a second call stops at the test above.
  isQuitting_ = true;
  // The app's end waits for its workers: every long work is told to stop now, not only the steps.
  if (model_) model_->cancelAllWorkForQuit();
  emit quitStarted();
}

// Starts the quit and calls `proceed` once the work has stopped or the wait has run out. If the
// user keeps the tasks running, `proceed` is dropped and the quitting flag stays down, so a later
// request asks again.
void NimbrelStudioView::requestQuit(std::function<void()> proceed) {
  if (isQuitting()) return;
  auto stopAndProceed = [this, proceed] {
    markQuitting();
    stopAllTasksThen(proceed);
  };
  if (!appModel().isAnyWorkspaceTaskRunning()) {
    // Even with no task running the quit goes through the wait, since child processes are checked
    // separately and may outlast their tasks.
    stopAndProceed();
    return;
  }
  AlertRequest alert;
  alert.key = quitKey;
  alert.title = QStringLiteral("Stop Current Process?");
  alert.message = QStringLiteral("Quitting will stop the process that is currently running.");
  alert.buttons.push_back({QStringLiteral("Quit"), QMessageBox::DestructiveRole, stopAndProceed});
  alert.buttons.push_back({QStringLiteral("Keep Running"), QMessageBox::RejectRole, {}});
  alerts_->request(std::move(alert));
}

void NimbrelStudioView::viewFile(const QUrl& url) {
  if (viewFileHandler_) viewFileHandler_(url);
}

void NimbrelStudioView::viewFiles(const QList<QUrl>& files) {
  // If the maximum were 8, a list of 11 would open the first 8 and leave 3 for the message. An
  // empty list gives 0 and 0, so it opens nothing and raises no alert.
  const qsizetype viewed = std::min<qsizetype>(files.size(), maximumFilesViewedAtOnce);
  for (qsizetype i = 0; i < viewed; ++i) viewFile(files[i]);
  const qsizetype left = files.size() - viewed;
  if (left <= 0) return;
  AlertRequest alert;
  alert.key = filesNotViewedKey;
  alert.title = QStringLiteral("Too Many Files");
  // Each arg() call fills the lowest-numbered marker still open, so the four calls have to stay in
  // the order of %1 to %4.
  alert.message = QStringLiteral("%1 files were given at once; the first %2 were opened and the other %3 were not. "
                                 "Each viewer holds its whole file in memory, so at most %4 of the files given at "
                                 "once are opened: open the others a few at a time.")
                      .arg(files.size())
                      .arg(viewed)
                      .arg(left)
                      .arg(maximumFilesViewedAtOnce);
  alert.buttons.push_back({QStringLiteral("OK"), QMessageBox::AcceptRole, {}});
  alerts_->request(std::move(alert));
}

void NimbrelStudioView::showViewFileError(const QString& message) {
  viewFileErrorMessage_ = message;
  // The flag goes up with the request, so it is already true while the alert waits behind another
  // one.
  isShowingViewFileError_ = true;
  AlertRequest alert;
  alert.key = viewFileErrorKey;
  alert.title = QStringLiteral("Unsupported File");
  alert.message = message;
  alert.onClose = [this] { isShowingViewFileError_ = false; };
  alert.buttons.push_back({QStringLiteral("OK"), QMessageBox::AcceptRole, {}});
  alerts_->request(std::move(alert));
}

// Both the error flag's signal and the message's signal lead here, so one error may be reported
// twice. A message equal to the last one queued is skipped: "A", "A", "B" gives two entries, while
// "A", "B", "A" gives three.
void NimbrelStudioView::noteModelError() {
  if (!model_->isShowingError()) {
    // The model withdrew its error: nothing raised so far is still owed to the user.
    pendingErrors_.clear();
    return;
  }
  const QString message = qs(model_->errorMessage());
  if (!pendingErrors_.empty() && (message.isEmpty() || pendingErrors_.back() == message)) return;
  pendingErrors_.push_back(message);
  // Just the first entry asks for an alert. Later ones would be ignored by the alert queue while
  // the same key shows, so they wait in this list and onClose brings them up in turn.
  if (pendingErrors_.size() == 1) showModelErrorAlert();
}

void NimbrelStudioView::showModelErrorAlert() {
  AlertRequest alert;
  alert.key = errorAlertKey;
  alert.title = qs(configuration_.appDisplayName) + QStringLiteral(" Failed");
  alert.message = pendingErrors_.front();
  // Checked when the alert's turn comes, so an error withdrawn while another alert was showing is
  // not presented.
  alert.stillWanted = [this] { return model_ && model_->isShowingError() && !pendingErrors_.empty(); };
  // Any way of closing acknowledges this error; the model's flag and message are cleared, as
  // "OK" does, once no later error waits.
  alert.onClose = [this] {
    // The list can be empty here, because the model may have withdrawn its error while the alert
    // was on screen.
    if (!pendingErrors_.empty()) pendingErrors_.pop_front();
    if (!pendingErrors_.empty()) {
      // AlertQueue has already cleared its current key when onClose runs, so the same key is
      // accepted again. Returning before dismissError() keeps the model's error flag up; with it
      // down, stillWanted would drop the next error.
      showModelErrorAlert();
      return;
    }
    model_->dismissError();
  };
  alert.buttons.push_back({QStringLiteral("OK"), QMessageBox::AcceptRole, {}});
  alerts_->request(std::move(alert));
}

void NimbrelStudioView::showMemoryWarningAlert() {
  AlertRequest alert;
  alert.key = memoryWarningKey;
  alert.title = QStringLiteral("Memory Warning");
  alert.message = qs(appModel().memoryWarningMessage());
  alert.stillWanted = [this] { return model_ && model_->isShowingMemoryWarning(); };
  // This runs before the chosen button's action, so the model hears the dismissal first and the
  // cancel or continue after it.
  alert.onClose = [this] { model_->dismissMemoryWarning(); };
  // The buttons are the model's: it holds the action the warning stands before.
  alert.buttons.push_back({QStringLiteral("Cancel"), QMessageBox::RejectRole,
                           [this] { model_->cancelMemoryWarning(); }});
  alert.buttons.push_back({QStringLiteral("Continue"), QMessageBox::AcceptRole,
                           [this] { model_->continueAfterMemoryWarning(); }});
  alerts_->request(std::move(alert));
}

void NimbrelStudioView::setStartScreen(QWidget* screen) {
  // The index is read while the old screen is still in the layout, so the new one takes the same
  // place ahead of the workspace screen. updateScreens() at the end gives it the visibility the
  // model calls for.
  const int index = columnLayout_->indexOf(startScreen_);
  startScreen_->deleteLater();
  startPrompt_ = nullptr;  // it went with the placeholder screen
  startScreen_ = screen;
  screen->setParent(column_);
  columnLayout_->insertWidget(index, screen, 1);
  updateScreens();
}

void NimbrelStudioView::showAboutSheet() {
  // A sheet already open is brought forward instead of doubled. This needs `aboutSheet_` to read
  // as null once a closed sheet has been destroyed, which WA_DeleteOnClose brings about below.
  if (aboutSheet_) {
    aboutSheet_->raise();
    return;
  }
  model::NimbrelStudioModel& m = appModel();
  aboutSheet_ = new AboutSheet(
      configuration_, [&m] { return m.workspaceSettings().superUserModeEnabled; },
      [&m](bool on) { m.setWorkspaceSetting(&records::WorkspaceSettings::superUserModeEnabled, on); },
      [&m] { return m.isAnyWorkspaceTaskRunning(); }, this, openURL_);
  aboutSheet_->setAttribute(Qt::WA_DeleteOnClose);
  // The switch follows its value and the running tasks while the sheet is open: each through its
  // own signal, as a chain's end changes no step's state.
  using M = model::NimbrelStudioModel;
  for (auto signal : {&M::workspaceSettingsChanged, &M::workspaceTasksChanged}) {
    connect(&m, signal, aboutSheet_, &AboutSheet::refresh);
  }
  // open() returns at once, so the model's signals go on reaching the sheet through the normal
  // event loop.
  aboutSheet_->open();
}

void NimbrelStudioView::paintSymbols() {
  // The icon is drawn in the colour passed here and does not follow the palette, so it has to be
  // made again after each palette change.
  gear_->setIcon(symbolIcon(QStringLiteral("gear"), palette().color(QPalette::WindowText), 16));
}

void NimbrelStudioView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A switch between light and dark arrives as a palette change.
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

void NimbrelStudioView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events also come when a hidden window returns, and these checks belong to the first one.
  if (hasBeenShown_) return;
  hasBeenShown_ = true;
  appModel().refreshColmapExecutableIfIdle();
  // The settings signal reports later changes only, so a mode that was in place before the model
  // was bound is checked here.
  validateReconstructionMode();
}

}  // namespace nimbrel::shell
