#include <gtest/gtest.h>

#include <QTest>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>
#include <QWheelEvent>

#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/model/step_test_harness.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/main-window/child_process_wait.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/pickers/input_picker_card.h"
#include "app/shell/pickers/workspace_picker_card.h"
#include "app/shell/main-window/nimbrel_studio_view.h"
#include "app/shell/sections/prepare_images_section.h"
#include "app/shell/sections/colmap_log_panel.h"
#include "app/shell/sections/reconstruction_section.h"
#include "app/shell/sections/result_statistics.h"
#include "app/shell/sections/splat_generation_section.h"
#include "app/shell/main-window/run_all_row.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/main-window/start_screen.h"
#include "app/shell/pickers/view_file_picker_card.h"
#include "app/shell/pickers/workspace_picker_card.h"
#include "app/shell/sections/step_section.h"
#include "app/shell/application/window_manager.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

namespace fs = std::filesystem;

using model::testing::FakeWorld;
using testing::answer;
using testing::buttonTexts;
using testing::settle;
using model::ModelTestAccess;

struct WindowHarness {
  FakeWorld world;
  model::NimbrelStudioModel* model = nullptr;
  std::unique_ptr<AppUpdateController> updates;
  std::unique_ptr<WindowManager> windows;
  MainWindow* main = nullptr;
  NimbrelStudioView* view = nullptr;

  explicit WindowHarness(std::unique_ptr<Updater> updater = makeNullUpdater())
      : updates(std::make_unique<AppUpdateController>(std::move(updater))) {
    windows = std::make_unique<WindowManager>(
        studioConfiguration(),
        [this](const model::NimbrelStudioConfiguration& configuration) {
          auto made = std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
          model = made.get();
          return made;
        },
        updates.get());
    windows->openWindow(QStringLiteral("main"));
    main = windows->mainWindow();
    view = main->studioView();
    main->resize(900, 640);
    settle();
  }

  void openWorkspace(bool withInput) {
    // A COLMAP on the search path, so the steps may run.
    world.locatedColmap = world.temp.path() / "colmap";
    model->refreshColmapExecutableIfIdle();
    world.finishBackgroundWork();
    ASSERT_TRUE(model->createWorkspace("Garden"));
    if (withInput) {
      model->chooseInput(world.input("photos", records::InputKind::imageFolder));
      world.finishBackgroundWork();
    }
    settle();
  }
  // A step that runs until the test lets its background work go.
  void startStep() {
    model->startExtraction();
    ASSERT_TRUE(model->isAnyWorkspaceTaskRunning());
    settle();
  }
  QMessageBox* alert() const { return view->alerts().current(); }
  // Lets the cancelled step end, then the stop's wait notice it.
  void letCancelledStepEnd() {
    world.finishBackgroundWork();
    world.advanceTimers(200);
    settle();
  }
};

TEST(MainWindow, StartScreenWhileNoWorkspaceIsOpen) {
  WindowHarness h;
  EXPECT_TRUE(h.view->startScreen()->isVisible());
  EXPECT_FALSE(h.view->workspaceScreen()->isVisible());
  // The start screen's own view: the workspace card and the view-file card.
  auto* start = qobject_cast<StartScreen*>(h.view->startScreen());
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->workspaceCard()->isVisible());
  EXPECT_TRUE(start->viewFileCard()->isVisible());
  // The start screen fills the visible height (less the column's padding), centred.
  EXPECT_GE(h.view->startScreen()->height(), h.view->height() - 44 - 10);
  testing::saveScreenshot(h.main, "start-screen");
}

QString stateOf(const PrepareImagesSection* section) {
  return section->header()->stateDot()->toolTip();
}

TEST(MainWindow, WorkspaceScreenShowsTheHeaderRowThenTheSectionsWithAnInput) {
  WindowHarness h;
  h.openWorkspace(false);
  EXPECT_FALSE(h.view->startScreen()->isVisible());
  EXPECT_TRUE(h.view->workspaceScreen()->isVisible());
  // A workspace without an input: both cards, no Run All row, no sections.
  ASSERT_TRUE(h.view->workspaceCard() && h.view->inputCard());
  EXPECT_TRUE(h.view->workspaceCard()->isVisible());
  EXPECT_EQ(h.view->workspaceCard()->workspaceTitle(), "Garden");
  EXPECT_TRUE(h.view->inputCard()->isVisible());
  EXPECT_EQ(h.view->inputCard()->cardContent()->content().title, "Choose input");
  // Side by side, sharing the row.
  EXPECT_EQ(h.view->workspaceCard()->y(), h.view->inputCard()->y());
  EXPECT_LT(h.view->workspaceCard()->geometry().right(), h.view->inputCard()->x());
  EXPECT_NEAR(h.view->workspaceCard()->width(), h.view->inputCard()->width(), 2);
  auto* prepare = h.view->prepareImagesSection();
  auto* reconstruction = h.view->findChild<StepSection*>(QStringLiteral("reconstructionSection"));
  ASSERT_TRUE(prepare && reconstruction);
  EXPECT_FALSE(prepare->isVisible());
  EXPECT_FALSE(h.view->runAllRow()->isVisible());
  testing::saveScreenshot(h.main, "workspace-screen-empty-input");

  h.model->chooseInput(h.world.input("photos", records::InputKind::imageFolder));
  h.world.finishBackgroundWork();
  settle();
  EXPECT_TRUE(prepare->isVisible());
  EXPECT_TRUE(reconstruction->isVisible());
  EXPECT_TRUE(h.view->runAllRow()->isVisible());
  EXPECT_EQ(h.view->inputCard()->cardContent()->content().title, "photos");
  EXPECT_EQ(stateOf(prepare), "Not Done");

  // The sections follow the model's states.
  h.startStep();
  EXPECT_EQ(stateOf(prepare), "Running");
  h.world.finishBackgroundWork();
  settle();
  EXPECT_EQ(stateOf(prepare), "Ready");
  testing::saveScreenshot(h.main, "workspace-screen");

  // Closing the workspace leaves only the workspace card, on the start screen.
  h.view->requestProcessStopAction(PendingProcessStopAction::closeWorkspace);
  settle();
  EXPECT_FALSE(h.view->workspaceScreen()->isVisible());
  EXPECT_FALSE(h.view->inputCard()->isVisibleTo(h.view->workspaceScreen()));
}

TEST(MainWindow, TheInputCardChoosesTheInputAndTheHeaderSpeaksForIt) {
  WindowHarness h;
  testing::PickerLog pickers;
  h.windows->setFilePicker(pickers.picker());
  h.openWorkspace(false);
  InputPickerCard* card = h.view->inputCard();
  RunAllRow* row = h.view->runAllRow();

  // A supported video, chosen in the card's panel: the card's corner shows the analysis with
  // the video's length, and the row has no text of its own.
  const fs::path video = h.world.input("clip.mp4", records::InputKind::standardVideo);
  h.world.durations[video.string()] = 75.0;
  card->tapLayer()->target()->click();
  ASSERT_EQ(pickers.requests.size(), 1u);
  pickers.answer(QUrl::fromLocalFile(QString::fromStdString(video.string())));
  h.world.finishBackgroundWork();
  settle();
  EXPECT_EQ(h.model->inputPath(), video);
  const PickerInfoCardContent::Content& content = card->cardContent()->content();
  EXPECT_EQ(content.systemImage, "film");
  EXPECT_EQ(content.statusLabel, QString::fromStdString(h.model->inputVideoDurationText()));
  EXPECT_NE(h.model->inputVideoDurationText(), h.model->inputAnalysis().message);
  EXPECT_EQ(content.statusColor, secondaryColor(h.view->palette()));
  EXPECT_FALSE(row->textLabel()->isVisible());
  EXPECT_TRUE(row->runAllButton()->isEnabled());
  testing::saveScreenshot(h.main, "workspace-screen-video");

  // An unsupported input: no corner text; the row repeats the analysis in orange, Run All off.
  h.model->chooseInput(h.world.input("mixed", records::InputKind::mixedFolder, false, false));
  h.world.finishBackgroundWork();
  settle();
  EXPECT_FALSE(card->cardContent()->content().statusLabel.has_value());
  ASSERT_TRUE(row->textLabel()->isVisible());
  EXPECT_EQ(row->textLabel()->text(), QString::fromStdString(h.model->workspacePromptText()));
  EXPECT_EQ(row->textLabel()->text(), QString::fromStdString(h.model->inputAnalysis().message));
  EXPECT_EQ(inputStatusColor(*h.model, h.view->palette()), systemOrange);
  EXPECT_FALSE(row->runAllButton()->isEnabled());

  // The card's clear button asks first while a step runs, and clears at once otherwise.
  h.model->chooseInput(h.world.input("photos", records::InputKind::imageFolder));
  h.world.finishBackgroundWork();
  h.startStep();
  card->clearButton()->click();
  settle();
  ASSERT_NE(h.alert(), nullptr);
  EXPECT_EQ(h.view->pendingProcessStopAction(), PendingProcessStopAction::clearInput);
  answer(h.alert(), "Keep Running");
  EXPECT_TRUE(h.model->inputPath().has_value());
  h.world.finishBackgroundWork();
  settle();
  card->clearButton()->click();
  settle();
  EXPECT_FALSE(h.model->inputPath().has_value());
  EXPECT_EQ(card->cardContent()->content().title, "Choose input");
  EXPECT_FALSE(row->isVisible());
}

// The first click on the input card right after a workspace is made in a fresh window: the
// sheet closes, the window becomes active again and looks for COLMAP, and the lookup's answer
// (COLMAP found, what it offers) arrives between the press and the release. The click still
// opens the panel, once.
// On the desktop the click was lost because the sheet's Create held the window for seconds: the
// new workspace announces hundreds of changes and each step section redrew on every one, with the
// sheet still on screen, so a click went to the sheet, gone by the time the click was read. The
// sections redraw once, after the creation; the reconstruction section's look-up of the companion
// viewer (a search of the PATH on every redraw) counts its redraws.
TEST(MainWindow, TheFirstClickOnTheInputCardAfterCreatingAWorkspaceIsTaken) {
  WindowHarness h;
  testing::PickerLog pickers;
  h.windows->setFilePicker(pickers.picker());
  h.main->show();
  settle();
  int reconstructionRedraws = 0;
  h.view->reconstructionSection()->setCompanionViewerServices(
      {[&reconstructionRedraws] {
         ++reconstructionRedraws;
         return std::optional<QString>();
       },
       {}, {}, {}});
  h.world.locatedColmap = h.world.temp.path() / "colmap";
  h.world.colmapCapabilitiesAt[*h.world.locatedColmap] = colmap::ColmapCapabilities{};
  WorkspacePickerCard* workspaceCard = h.view->workspaceCard();
  workspaceCard->newWorkspaceButton()->click();
  settle();
  CreateWorkspaceSheet* sheet = workspaceCard->createSheet();
  ASSERT_NE(sheet, nullptr);
  sheet->nameField()->setText(QStringLiteral("Garden"));
  reconstructionRedraws = 0;
  sheet->createButton()->click();
  EXPECT_EQ(reconstructionRedraws, 0);
  EXPECT_FALSE(workspaceCard->createSheet() && workspaceCard->createSheet()->isVisible());
  settle();
  EXPECT_EQ(reconstructionRedraws, 1);
  ASSERT_TRUE(h.model->outputFolder().has_value());
  // Back to the window: it looks for COLMAP again, as on every activation.
  h.model->refreshColmapExecutableIfIdle();

  QPushButton* target = h.view->inputCard()->tapLayer()->target();
  ASSERT_TRUE(target->isVisible());
  const QPoint middle = target->rect().center();
  QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, middle);
  while (!h.world.background.empty()) h.world.finishBackgroundWork();
  settle();
  ASSERT_TRUE(h.model->colmapExecutablePath().has_value());
  QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, middle);
  settle();
  EXPECT_EQ(pickers.requests.size(), 1u);

  // A folder holding a file no image reader opens: the card names it in the warning colour.
  const std::string unreadable =
      "x.jpg cannot be opened as an image. Remove it from the input folder or replace it with a "
      "readable photo, then choose the folder again.";
  const fs::path folder = h.world.input("frames", records::InputKind::imageFolder);
  h.world.analyses[folder.string()] = records::InputAnalysis{records::InputKind::unsupported, false, false, unreadable};
  pickers.answer(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  h.world.finishBackgroundWork();
  settle();
  const PickerInfoCardContent::Content& content = h.view->inputCard()->cardContent()->content();
  EXPECT_EQ(content.statusLabel, QStringLiteral("x.jpg cannot be opened as an image."));
  EXPECT_EQ(h.view->prepareImagesSection()->statusLabel()->text(), QString::fromStdString(unreadable));
  EXPECT_EQ(content.statusColor, systemOrange);
  EXPECT_FALSE(h.view->runAllRow()->runAllButton()->isEnabled());
  testing::saveScreenshot(h.main, "input-unreadable-image");
}

TEST(MainWindow, ThePrepareImagesGearOpensAndClosesTheWindowsOptions) {
  WindowHarness h;
  h.openWorkspace(true);
  PrepareImagesSection* prepare = h.view->prepareImagesSection();
  prepare->setOptionsPopover([](QWidget* parent) { return new QLabel(QStringLiteral("options"), parent); });
  SettingsGearButton* gear = prepare->header()->gearButton();
  EXPECT_FALSE(h.view->isShowingExtractionOptions());
  gear->click();
  settle();
  EXPECT_TRUE(h.view->isShowingExtractionOptions());
  ASSERT_NE(gear->popover(), nullptr);
  EXPECT_TRUE(gear->popover()->isVisible());
  // The window closing them (as another control of it may) closes the popover too.
  h.view->setShowingExtractionOptions(false);
  settle();
  EXPECT_FALSE(gear->popover()->isVisible());
  // Dismissing the popover hands the flag back to the window.
  gear->click();
  settle();
  ASSERT_TRUE(gear->popover()->isVisible());
  gear->popover()->hide();
  settle();
  EXPECT_FALSE(h.view->isShowingExtractionOptions());
}

TEST(MainWindow, FailureAlertShowsTheModelsMessageAndOkClearsIt) {
  WindowHarness h;
  ModelTestAccess{*h.model}.setErrorMessage("COLMAP not found.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  settle();
  QMessageBox* box = h.alert();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Nimbrel Studio Failed");
  EXPECT_EQ(box->informativeText(), "COLMAP not found.");
  EXPECT_EQ(buttonTexts(box), std::vector<QString>{"OK"});
  answer(box, "OK");
  EXPECT_FALSE(h.model->isShowingError());
  EXPECT_EQ(h.model->errorMessage(), "");
  EXPECT_EQ(h.alert(), nullptr);
}

TEST(MainWindow, ErrorsRaisedWhileTheAlertIsOpenEachGetTheirTurn) {
  WindowHarness h;
  ModelTestAccess{*h.model}.setErrorMessage("COLMAP not found.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  settle();
  ASSERT_NE(h.alert(), nullptr);
  // Two more failures while the first is read: the flag is already up, only the message moves;
  // the same message raised again is one error.
  ModelTestAccess{*h.model}.setErrorMessage("Extract images before running SFM.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  ModelTestAccess{*h.model}.setErrorMessage("Prepare images before running reconstruction.");
  ModelTestAccess{*h.model}.setErrorMessage("Prepare images before running reconstruction.");
  settle();
  EXPECT_EQ(h.alert()->informativeText(), "COLMAP not found.");
  for (const char* next : {"Extract images before running SFM.",
                           "Prepare images before running reconstruction."}) {
    answer(h.alert(), "OK");
    // The model still holds an error for the user until the last one is acknowledged.
    EXPECT_TRUE(h.model->isShowingError());
    QMessageBox* box = h.alert();
    ASSERT_NE(box, nullptr) << next;
    EXPECT_EQ(box->text(), "Nimbrel Studio Failed");
    EXPECT_EQ(box->informativeText(), next);
  }
  answer(h.alert(), "OK");
  EXPECT_EQ(h.alert(), nullptr);
  EXPECT_FALSE(h.model->isShowingError());
  EXPECT_EQ(h.model->errorMessage(), "");

  // An error that waits behind another alert, is withdrawn and replaced by a new one shows the new
  // message, once.
  h.view->showViewFileError(QStringLiteral("notes.txt cannot be viewed."));
  ModelTestAccess{*h.model}.setErrorMessage("Old.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  ModelTestAccess{*h.model}.setIsShowingError(false);
  ModelTestAccess{*h.model}.setErrorMessage("New.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  settle();
  answer(h.alert(), "OK");
  ASSERT_NE(h.alert(), nullptr);
  EXPECT_EQ(h.alert()->informativeText(), "New.");
  answer(h.alert(), "OK");
  EXPECT_EQ(h.alert(), nullptr);
  EXPECT_FALSE(h.model->isShowingError());
}

TEST(MainWindow, MemoryWarningCancelDropsThePendingActionAndContinueRunsIt) {
  for (bool proceed : {false, true}) {
    WindowHarness h;
    h.openWorkspace(true);
    ModelTestAccess{*h.model}.setMemoryWarningMessage("Estimated peak RAM is high.");
    ModelTestAccess{*h.model}.setPendingMemoryWarningAction(model::MemoryWarningAction::allSteps);
    ModelTestAccess{*h.model}.setIsShowingMemoryWarning(true);
    settle();
    QMessageBox* box = h.alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Memory Warning");
    EXPECT_EQ(box->informativeText(), "Estimated peak RAM is high.");
    answer(box, proceed ? "Continue" : "Cancel");
    EXPECT_FALSE(h.model->isShowingMemoryWarning());
    EXPECT_FALSE(h.model->pendingMemoryWarningAction());
    EXPECT_EQ(h.model->memoryWarningMessage(), "");
    EXPECT_EQ(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll), proceed) << h.model->errorMessage();
    h.world.finishBackgroundWork();
  }
}

TEST(MainWindow, StopConfirmationTextsAndKeepRunningChangesNothing) {
  struct Case {
    PendingProcessStopAction action;
    const char* message;
    const char* button;
  };
  const Case cases[] = {
      {PendingProcessStopAction::closeWorkspace,
       "Closing the workspace will stop the process that is currently running.", "Close Workspace"},
      {PendingProcessStopAction::clearInput,
       "Clearing the input will stop the process that is currently running.", "Clear Input"},
  };
  for (const Case& c : cases) {
    WindowHarness h;
    h.openWorkspace(true);
    h.startStep();
    const auto folder = h.model->outputFolder();
    const auto input = h.model->inputPath();
    h.view->requestProcessStopAction(c.action);
    settle();
    QMessageBox* box = h.alert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Stop Current Process?");
    EXPECT_EQ(box->informativeText(), c.message);
    EXPECT_EQ(h.view->pendingProcessStopAction(), c.action);
    ASSERT_NE(testing::buttonNamed(box, c.button), nullptr);
    answer(box, "Keep Running");
    EXPECT_FALSE(h.view->pendingProcessStopAction());
    EXPECT_TRUE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::extraction));
    EXPECT_FALSE(ModelTestAccess{*h.model}.taskHandle(model::WorkspaceTask::extraction)->isCancelled());
    EXPECT_EQ(h.model->outputFolder(), folder);
    EXPECT_EQ(h.model->inputPath(), input);
    h.world.finishBackgroundWork();
  }
}

TEST(MainWindow, ConfirmingTheStopCancelsTheStepThenClosesTheWorkspace) {
  WindowHarness h;
  h.openWorkspace(true);
  h.startStep();
  h.view->requestProcessStopAction(PendingProcessStopAction::closeWorkspace);
  settle();
  const model::TaskHandlePointer step =
      ModelTestAccess{*h.model}.taskHandle(model::WorkspaceTask::extraction);
  answer(h.alert(), "Close Workspace");
  EXPECT_TRUE(step->isCancelled());
  h.letCancelledStepEnd();
  EXPECT_FALSE(h.model->outputFolder());
  EXPECT_TRUE(h.view->startScreen()->isVisible());
  // A cancellation raises no failure alert, and the model refused nothing.
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_EQ(h.alert(), nullptr);
}

TEST(MainWindow, WithoutARunningStepTheActionHappensAtOnce) {
  WindowHarness h;
  h.openWorkspace(true);
  h.view->requestProcessStopAction(PendingProcessStopAction::clearInput);
  EXPECT_EQ(h.alert(), nullptr);
  EXPECT_FALSE(h.model->inputPath());
  h.view->requestProcessStopAction(PendingProcessStopAction::closeWorkspace);
  EXPECT_FALSE(h.model->outputFolder());
}

// One request opens at most a few viewers, in the order given; the alert says how many were left
// and why. A request within the bound opens them all and says nothing.
TEST(MainWindow, AHandOverOpensAtMostAFewViewersAndSaysHowManyWereLeft) {
  WindowHarness h;
  QStringList viewed;
  h.view->setViewFileHandler([&viewed](const QUrl& url) { viewed.push_back(url.fileName()); });
  QList<QUrl> given;
  QStringList expected;
  for (int i = 0; i < 24; ++i) {
    given.push_back(QUrl::fromLocalFile(QStringLiteral("/photos/pano%1.jpg").arg(i)));
    if (i < maximumFilesViewedAtOnce) expected.push_back(QStringLiteral("pano%1.jpg").arg(i));
  }
  h.view->viewFiles(given.mid(0, maximumFilesViewedAtOnce));
  settle();
  EXPECT_EQ(viewed, expected);
  EXPECT_EQ(h.alert(), nullptr);

  viewed.clear();
  h.view->viewFiles(given);
  settle();
  EXPECT_EQ(viewed, expected);
  QMessageBox* alert = h.alert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Too Many Files");
  EXPECT_TRUE(alert->informativeText().startsWith(
      QStringLiteral("24 files were given at once; the first 4 were opened and the other 20 were not.")))
      << alert->informativeText().toStdString();
  answer(alert, "OK");
  EXPECT_EQ(h.alert(), nullptr);
}

TEST(MainWindow, AlertsWaitTheirTurn) {
  WindowHarness h;
  h.view->showViewFileError(QStringLiteral("notes.txt cannot be viewed."));
  ModelTestAccess{*h.model}.setErrorMessage("Something failed.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  settle();
  QMessageBox* first = h.alert();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "Unsupported File");
  EXPECT_EQ(first->informativeText(), "notes.txt cannot be viewed.");
  EXPECT_EQ(h.view->alerts().waiting(), 1u);
  answer(first, "OK");
  QMessageBox* second = h.alert();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), "Nimbrel Studio Failed");
  EXPECT_EQ(second->informativeText(), "Something failed.");
  answer(second, "OK");

  // An alert whose reason went while it waited is dropped.
  h.view->showViewFileError(QStringLiteral("a"));
  ModelTestAccess{*h.model}.setErrorMessage("Gone.");
  ModelTestAccess{*h.model}.setIsShowingError(true);
  ModelTestAccess{*h.model}.setIsShowingError(false);
  settle();
  answer(h.alert(), "OK");
  EXPECT_EQ(h.alert(), nullptr);
}

TEST(MainWindow, ClosingTheWindowWhileAStepRunsAsksAndStopsTheStepFirst) {
  WindowHarness h;
  h.openWorkspace(true);
  h.startStep();
  bool closed = false;
  QObject::connect(h.main, &MainWindow::closeAccepted, [&] { closed = true; });
  QSignalSpy quitStarted(h.view, &NimbrelStudioView::quitStarted);
  h.main->close();
  settle();
  QMessageBox* box = h.alert();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Stop Current Process?");
  EXPECT_EQ(box->informativeText(), "Quitting will stop the process that is currently running.");
  answer(box, "Keep Running");
  EXPECT_TRUE(h.main->isVisible());
  EXPECT_FALSE(closed);
  EXPECT_EQ(quitStarted.count(), 0);
  EXPECT_FALSE(ModelTestAccess{*h.model}.taskHandle(model::WorkspaceTask::extraction)->isCancelled());

  h.main->close();
  settle();
  const model::TaskHandlePointer step =
      ModelTestAccess{*h.model}.taskHandle(model::WorkspaceTask::extraction);
  answer(h.alert(), "Quit");
  EXPECT_TRUE(step->isCancelled());
  EXPECT_EQ(quitStarted.count(), 1);  // the app stops taking files from later launches now
  EXPECT_FALSE(closed);  // waits for the step to end
  h.letCancelledStepEnd();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(h.main->isVisible());
}

TEST(MainWindow, ClosingTheIdleWindowClosesAtOnce) {
  WindowHarness h;
  bool closed = false;
  QObject::connect(h.main, &MainWindow::closeAccepted, [&] { closed = true; });
  h.main->close();
  settle();
  EXPECT_EQ(h.alert(), nullptr);
  EXPECT_TRUE(closed);
}

TEST(ChildProcessWait, EndsWhenTheChildrenEndOrWhenTheBoundPasses) {
  FakeWorld world;
  const model::ModelServices services = world.services();
  const ChildProcessWaitLimits limits{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)};
  {
    std::vector<bool> results;
    auto token = waitForChildProcesses([] { return false; }, services.startTimer,
                                       [&](bool ended) { results.push_back(ended); }, limits);
    EXPECT_EQ(results, std::vector<bool>{true});  // nothing running: at once
  }
  {
    int polls = 0;
    std::vector<bool> results;
    auto token = waitForChildProcesses([&] { return ++polls < 4; }, services.startTimer,
                                       [&](bool ended) { results.push_back(ended); }, limits);
    world.advanceTimers(250);
    EXPECT_TRUE(results.empty());
    world.advanceTimers(5000);
    EXPECT_EQ(results, std::vector<bool>{true});
  }
  {
    std::vector<bool> results;
    auto token = waitForChildProcesses([] { return true; }, services.startTimer,
                                       [&](bool ended) { results.push_back(ended); }, limits);
    world.advanceTimers(900);
    EXPECT_TRUE(results.empty());
    world.advanceTimers(100);
    EXPECT_EQ(results, std::vector<bool>{false});  // the bound passed
    world.advanceTimers(5000);
    EXPECT_EQ(results.size(), 1u);  // exactly once
  }
}

TEST(MainWindow, SettingsGearOpensTheSheetAndItsCloseButtonClosesIt) {
  WindowHarness h;
  auto* gear = h.main->findChild<QToolButton*>(QStringLiteral("settingsButton"));
  ASSERT_NE(gear, nullptr);
  EXPECT_EQ(gear->toolTip(), "Settings");
  gear->click();
  settle();
  ASSERT_NE(h.view->aboutSheet(), nullptr);
  EXPECT_TRUE(h.view->aboutSheet()->isVisible());
  EXPECT_EQ(h.view->aboutSheet()->windowModality(), Qt::WindowModal);
  testing::saveScreenshot(h.view->aboutSheet(), "settings-sheet-in-window");
  h.view->aboutSheet()->findChild<QToolButton*>(QStringLiteral("closeSettings"))->click();
  settle();
  EXPECT_EQ(h.view->aboutSheet(), nullptr);
}

// The window over a workspace whose images are prepared, with the fake COLMAP and trainer, whose
// model reads its step records off the UI thread as the app's does.
struct ChainWindowHarness {
  model::testing::SfMHarness steps{true};
  model::NimbrelStudioModel* model = steps.model.get();
  AppUpdateController updates{makeNullUpdater()};
  std::unique_ptr<WindowManager> windows;
  NimbrelStudioView* view = nullptr;

  ChainWindowHarness() {
    // The window looks for COLMAP when it opens: it finds the fake.
    steps.world.locatedColmap = steps.fake.executable();
    model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
    windows = std::make_unique<WindowManager>(
        studioConfiguration(),
        [this](const model::NimbrelStudioConfiguration&) { return std::move(steps.model); },
        &updates);
    windows->openWindow(QStringLiteral("main"));
    view = windows->mainWindow()->studioView();
    windows->mainWindow()->resize(900, 640);
    settle();
  }
};

// A chain's end changes no step's state, only the tasks: the switch, disabled while the chain
// runs, is enabled again as it ends, with the sheet still open.
TEST(MainWindow, TheSettingsSheetsSwitchIsEnabledAgainWhenAChainEnds) {
  const struct {
    const char* what;
    void (*start)(model::NimbrelStudioModel&);
  } chains[] = {
      {"Run All", [](model::NimbrelStudioModel& m) { m.requestRunAllSteps(); }},
      {"the reconstruction", [](model::NimbrelStudioModel& m) { m.runLocalReconstruction(); }},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.what);
    ChainWindowHarness h;
    h.windows->mainWindow()->findChild<QToolButton*>(QStringLiteral("settingsButton"))->click();
    settle();
    ASSERT_NE(h.view->aboutSheet(), nullptr);
    QCheckBox* superUser = h.view->aboutSheet()->superUserSwitch();
    EXPECT_TRUE(superUser->isEnabled());

    chain.start(*h.model);
    settle();
    ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning()) << h.model->errorMessage();
    EXPECT_FALSE(superUser->isEnabled());

    h.steps.drain();
    settle();
    ASSERT_FALSE(h.model->isAnyWorkspaceTaskRunning());
    EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
    EXPECT_EQ(h.model->splatState().state, model::SplatWorkflowState::Case::complete);
    ASSERT_NE(h.view->aboutSheet(), nullptr);
    EXPECT_TRUE(superUser->isEnabled());
    superUser->click();
    EXPECT_TRUE(h.model->workspaceSettings().superUserModeEnabled);
    EXPECT_TRUE(superUser->isChecked());
    // Its value set elsewhere, the open sheet shows it.
    h.model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, false);
    settle();
    EXPECT_FALSE(superUser->isChecked());
  }
}

TEST(MainWindow, UpdateButtonShowsOnlyWithAFakeUpdaterThatFoundAnUpdate) {
  {
    WindowHarness h;
    auto* update = h.main->findChild<QToolButton*>(QStringLiteral("updateButton"));
    ASSERT_NE(update, nullptr);
    EXPECT_FALSE(update->isVisible());
  }
  testing::FakeUpdater::Log log;
  WindowHarness h(std::make_unique<testing::FakeUpdater>(log, false));
  auto* update = h.main->findChild<QToolButton*>(QStringLiteral("updateButton"));
  log.delegate.didFindValidUpdate();
  settle();
  EXPECT_TRUE(update->isVisible());
  testing::saveScreenshot(h.main, "main-window-update-available");
}

TEST(MainWindow, CloudModeFallsBackToLocalAsThisBuildHasNoCloud) {
  WindowHarness h;
  h.openWorkspace(true);
  // However the model comes to cloud mode (a workspace record from elsewhere says so), the window
  // puts it back at once: both sub-sections and Run All stay usable.
  ASSERT_TRUE(h.model->isCloudReconstructionInput());
  h.model->setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, records::ReconstructionMode::cloud);
  settle();
  EXPECT_EQ(h.model->workspaceSettings().reconstructionMode.value, records::ReconstructionMode::local);
  ReconstructionSection* section = h.view->reconstructionSection();
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->subSections()->isVisible());
  EXPECT_FALSE(section->cloudCard()->body()->isEnabled());
}

TEST(MainWindow, AnEmptiedLogClosesTheLogPanel) {
  WindowHarness h;
  ModelTestAccess{*h.model}.setOperationLog("feature extraction\n");
  h.view->setShowingColmapLog(true);
  ModelTestAccess{*h.model}.setOperationLog("more\n");
  EXPECT_TRUE(h.view->isShowingColmapLog());
  ModelTestAccess{*h.model}.setOperationLog("");
  EXPECT_FALSE(h.view->isShowingColmapLog());
}

TEST(MainWindow, TheReconstructionSectionUsesTheWindowsFlags) {
  WindowHarness h;
  h.openWorkspace(true);
  ReconstructionSection* section = h.view->reconstructionSection();
  ASSERT_NE(section, nullptr);
  ASSERT_TRUE(section->isVisible());
  SfMSection* sfm = section->sfmSection();
  // The Splat Generation sub-section sits in its slot and shows the splat state.
  ASSERT_EQ(section->splatGenerationContent(), h.view->splatGenerationSection());
  EXPECT_EQ(h.view->splatGenerationSection()->header()->stateDot()->toolTip(), "Not Done");
  // The run's statistics sit in the sub-section's statistics row, laid out with it.
  QWidget* statisticsRow = h.view->splatGenerationSection()->statisticsRow();
  auto* statistics = statisticsRow->findChild<SplatSummaryStats*>();
  ASSERT_NE(statistics, nullptr);
  EXPECT_GE(statisticsRow->layout()->indexOf(statistics), 0);

  // The gear shows the details and opens the SfM options as its popover.
  sfm->header()->gearButton()->click();
  settle();
  EXPECT_TRUE(h.view->isShowingSfMDetails());
  EXPECT_TRUE(h.view->isShowingSfMOptions());
  EXPECT_TRUE(sfm->details()->isVisible());
  ASSERT_NE(sfm->header()->gearButton()->popover(), nullptr);
  EXPECT_TRUE(sfm->header()->gearButton()->popover()->isVisible());
  testing::saveScreenshots("main-window-sfm-options");
  h.view->setShowingSfMOptions(false);
  settle();
  EXPECT_FALSE(sfm->header()->gearButton()->popover()->isVisible());

  // The log's box closes with the window's flag when the log is emptied.
  ModelTestAccess{*h.model}.setOperationLog("Processed file [1/2]\n");
  settle();
  sfm->logPanel()->toggleButton()->click();
  settle();
  EXPECT_TRUE(h.view->isShowingColmapLog());
  EXPECT_TRUE(sfm->logPanel()->box()->isVisible());
  testing::saveScreenshot(h.main, "main-window-reconstruction");
  ModelTestAccess{*h.model}.setOperationLog("");
  settle();
  EXPECT_FALSE(h.view->isShowingColmapLog());
  EXPECT_FALSE(sfm->logPanel()->box()->isVisibleTo(sfm->logPanel()));
}

TEST(MainWindow, TheColmapBadgeShowsTheInstallHelpUntilItIsDismissed) {
  WindowHarness h;
  h.openWorkspace(true);
  ModelTestAccess{*h.model}.setColmapExecutablePath(std::nullopt);
  settle();
  std::vector<InstallCommands> shown;
  std::function<void()> dismiss;
  h.view->setColmapInstallHelpPresenter(
      [&](QWidget* window, const InstallCommands& commands, std::function<void()> close) {
        EXPECT_EQ(window, h.view);
        shown.push_back(commands);
        dismiss = std::move(close);
      });
  QPushButton* badge = h.view->reconstructionSection()->sfmSection()->header()->warningBadge();
  ASSERT_TRUE(badge->isVisible());
  badge->click();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].colmapInstallCommand, h.view->installCommands().colmapInstallCommand);
  EXPECT_TRUE(h.view->showColmapInstallHelp());
  // Open already: a second click does not stack another sheet.
  badge->click();
  EXPECT_EQ(shown.size(), 1u);
  dismiss();
  EXPECT_FALSE(h.view->showColmapInstallHelp());
  badge->click();
  EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
}  // namespace nimbrel::shell

namespace nimbrel::shell {
namespace {

TEST(MainWindow, TheToolbarSymbolFollowsASwitchToTheDarkAppearance) {
  WindowHarness h;
  auto* gear = h.main->findChild<QToolButton*>(QStringLiteral("settingsButton"));
  ASSERT_NE(gear, nullptr);
  auto lightestPixel = [&] {
    const QImage image = gear->icon().pixmap(16, 16).toImage();
    int lightest = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).alpha() == 255)
          lightest = std::max(lightest, image.pixelColor(x, y).lightness());
    return lightest;
  };
  EXPECT_LT(lightestPixel(), 100);  // dark symbol on the light window
  QPalette dark = h.view->palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
  h.view->setPalette(dark);
  settle();
  EXPECT_GT(lightestPixel(), 200);
}

}  // namespace
}  // namespace nimbrel::shell

namespace nimbrel::shell {
namespace {

// Every visible section keeps at least the height its layout asks for at its width: a squashed
// section draws its rows over each other.
void expectNoSquashedSection(NimbrelStudioView* view) {
  for (QWidget* section : std::initializer_list<QWidget*>{
           view->workspaceCard(), view->inputCard(), view->runAllRow(), view->prepareImagesSection(),
           view->reconstructionSection(), view->reconstructionSection()->sfmSection(),
           view->splatGenerationSection()}) {
    if (!section->isVisible()) continue;
    const int wanted = section->hasHeightForWidth() ? section->heightForWidth(section->width())
                                                    : section->minimumSizeHint().height();
    EXPECT_GE(section->height(), wanted) << section->objectName().toStdString();
  }
}

TEST(MainWindow, AReopenedFinishedWorkspaceScrollsToViewAtTheMinimumSize) {
  WindowHarness h;
  std::vector<QUrl> opened;
  h.windows->setViewerFactory(QString::fromLatin1(splatViewerIdentifier), [&](const QUrl& url) {
    opened.push_back(url);
    return new QWidget;
  });
  h.openWorkspace(false);
  // A video, whose Prepare Images section holds the most controls.
  const fs::path video = h.world.input("clip.mp4", records::InputKind::standardVideo);
  h.world.durations[video.string()] = 20.0;
  h.model->chooseInput(video);
  h.world.finishBackgroundWork();
  settle();
  const fs::path workspace = *h.model->outputFolder();
  model::testing::CompletedRecords done = model::testing::completedRecords(*h.model, workspace);
  // A video's frames are matched in sequence unless told otherwise.
  done.matching.exhaustiveMatchingEnabled = h.model->workspaceSettings().useExhaustiveMatching;
  done.sfm.summary.exhaustiveMatchingEnabled = h.model->workspaceSettings().useExhaustiveMatching;
  done.write(workspace);
  const trainer::SplatMetadata run =
      model::testing::completedSplatRun(*h.model, done.sfm, workspace / "splats/0", "2026-01-02T04:00:00Z");
  trainer::writeSplatMetadata(run, run.summary.splatFolder);
  // Closed and opened again, as from the Recent list after a new launch.
  h.view->requestProcessStopAction(PendingProcessStopAction::closeWorkspace);
  settle();
  ASSERT_TRUE(h.model->openWorkspace(workspace));
  h.world.finishBackgroundWork();
  settle();
  ASSERT_EQ(h.model->splatState().state, model::SplatWorkflowState::Case::complete);

  auto* scroll = h.view->findChild<QScrollArea*>(QStringLiteral("workspaceScroll"));
  ASSERT_NE(scroll, nullptr);
  QToolButton* view = h.view->splatGenerationSection()->viewButton();
  // Both sub-sections opened, as the user does to reach the result.
  h.view->setShowingSfMDetails(true);
  h.view->setShowingSplatDetails(true);
  settle();
  // At the window's minimum size, and again after it was made large and brought back.
  for (const char* pass : {"first", "after-large"}) {
    SCOPED_TRACE(pass);
    if (std::string(pass) == "after-large") {
      h.main->resize(1600, 1200);
      settle();
      EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    }
    h.main->resize(820, 520);
    settle();
    ASSERT_EQ(h.main->size(), QSize(820, 520));
    const fs::path shot = testing::saveScreenshot(h.main, std::string("reopened-workspace-820x520-") + pass);
    std::printf("screenshot: %s\n", shot.c_str());
    ::testing::Test::RecordProperty(std::string("screenshot-") + pass, shot.string());

    QScrollBar* bar = scroll->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_GT(bar->maximum(), 0);
    expectNoSquashedSection(h.view);

    // The wheel scrolls the screen.
    bar->setValue(0);
    const QPoint inside = scroll->viewport()->rect().center();
    QWheelEvent wheel(inside, scroll->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    EXPECT_GT(bar->value(), 0);

    // View can be scrolled to and clicked.
    ASSERT_TRUE(view->isVisible());
    scroll->ensureWidgetVisible(view);
    settle();
    const QRect shown(view->mapTo(scroll->viewport(), QPoint(0, 0)), view->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown));
    testing::saveScreenshot(h.main, std::string("reopened-workspace-820x520-at-view-") + pass);
    opened.clear();
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, view->rect().center());
    settle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(*run.summary.radFile)));
    h.windows->closeViewerWindows();
    settle();
  }
}

}  // namespace
}  // namespace nimbrel::shell
