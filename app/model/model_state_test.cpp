#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/model/recent_workspaces.h"
#include "app/model/status_texts.h"
#include "app/model/step_test_harness.h"
#include "app/records/workspace_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;
using Case = WorkspaceStepState::Case;

TEST(ModelState, ANewModelHasTheDefaultsOfItsTable) {
  FakeWorld world;
  auto model = makeModel(world);
  EXPECT_FALSE(model->outputFolder());
  EXPECT_FALSE(model->inputPath());
  EXPECT_EQ(model->workspaceName(), "");
  EXPECT_EQ(model->inputAnalysis(), (InputAnalysis{InputKind::none, false, false, "Choose an input."}));
  EXPECT_EQ(model->extractionStatusMessage(), "Choose a workspace to begin.");
  EXPECT_EQ(model->statusMessage(), "Ready");
  EXPECT_EQ(model->cloudUploadStatusMessage(), "Ready");
  EXPECT_EQ(model->conversionStatusMessage(), "Ready");
  for (const auto& state : {model->extractionState(), model->sfmState(), model->cloudUploadState()}) {
    EXPECT_EQ(state.state, Case::missing);
  }
  EXPECT_EQ(model->splatState(), SplatWorkflowState::idle());
  for (SfMStepKind step : records::allSfMStepKinds) {
    EXPECT_EQ(model->sfmStepStates().at(step).state, Case::missing);
    EXPECT_EQ(model->sfmStepStatusMessages().at(step), "Ready");
    EXPECT_EQ(model->sfmStepProgress().at(step), 0);
    ASSERT_TRUE(model->sfmStepElapsedSeconds().count(step));
    EXPECT_FALSE(model->sfmStepElapsedSeconds().at(step));
  }
  EXPECT_EQ(model->sfmStepStates().size(), 3u);
  EXPECT_EQ(model->sfmStepElapsedSeconds().size(), 3u);
  EXPECT_FALSE(model->colmapExecutablePath());
  EXPECT_FALSE(model->isAnyWorkspaceTaskRunning());
  EXPECT_FALSE(model->isHoldingSleepPrevention());
  EXPECT_TRUE(world.background.empty());  // creation starts no task
  EXPECT_TRUE(model->recentWorkspaces().empty());
}

TEST(ModelState, ANewModelsSettingsAreThoseOfANewWorkspaceRecord) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Fresh"));
  records::WorkspaceMetadata expected = model->defaultWorkspaceMetadata("Fresh", std::nullopt);
  // Saving writes the model's settings; they must equal the new workspace's.
  ModelTestAccess{*model}.saveWorkspaceMetadata(std::nullopt);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  records::WorkspaceMetadata saved = records::readWorkspaceMetadata(*model->outputFolder());
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(rawValue(saved.settings.preparedSphericalResolutionLimit), 1024);
  EXPECT_EQ(rawValue(saved.settings.sphericalPoseCount), 16);
  EXPECT_EQ(rawValue(saved.settings.sphericalFramesPerSecond), 3);
  EXPECT_TRUE(saved.settings.maskPeopleIn360);
  EXPECT_EQ(rawValue(saved.settings.reconstructionMode.value), "local");
}

TEST(ModelState, EveryAssignmentNotifiesAndRunsItsObserverEvenWhenEqual) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Notify"));
  fs::path record = *model->outputFolder() / "nimbrelstudio-workspace.json";
  fs::remove(record);
  int notified = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::workspaceSettingsChanged, [&] { ++notified; });
  model->setWorkspaceSetting(&WorkspaceSettings::maskBottomIn360, model->workspaceSettings().maskBottomIn360);
  EXPECT_EQ(notified, 1);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  EXPECT_TRUE(fs::exists(record));  // the observer saved the record again
}

TEST(ModelState, ATransactionAnnouncesItsChangesOnceWhenItEnds) {
  FakeWorld world;
  auto model = makeModel(world);
  std::vector<StateSlices> notices;
  int progressSignals = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::stateChanged,
                   [&](StateSlices changed) { notices.push_back(changed); });
  QObject::connect(model.get(), &NimbrelStudioModel::splatTotalIterationsChanged,
                   [&] { ++progressSignals; });
  {
    const auto outer = ModelTestAccess{*model}.transaction();
    ModelTestAccess{*model}.setSplatTotalIterations(100);
    {
      const auto inner = ModelTestAccess{*model}.transaction();
      ModelTestAccess{*model}.setExtractionProgress(0.5);
      ModelTestAccess{*model}.setSplatTotalIterations(200);
    }
    // Nothing goes out before the outermost transaction ends, and the record already holds it.
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(progressSignals, 0);
    EXPECT_EQ(model->state().splatTotalIterations, 200);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], StateSlices(StateSlice::extraction) | StateSlice::splat);
  EXPECT_EQ(progressSignals, 1);
  EXPECT_EQ(model->splatTotalIterations(), 200);

  // Alone, an assignment is a transaction of its own, also for a value without a signal of its
  // own, and a transaction that assigned nothing says nothing.
  ModelTestAccess{*model}.setOperationLog("line");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], StateSlices(StateSlice::operationLog));
  ModelTestAccess{*model}.setConversionProgress(0.5);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2], StateSlices(StateSlice::splat));
  { const auto idle = ModelTestAccess{*model}.transaction(); }
  EXPECT_EQ(notices.size(), 3u);
}

// Every notice of the model a window can hear: each value signal by name, and `stateChanged`.
struct NoticeLog {
  std::map<std::string, int> valueSignals;
  std::vector<StateSlices> stateNotices;

  explicit NoticeLog(NimbrelStudioModel& model) {
    using M = NimbrelStudioModel;
    const std::vector<std::pair<const char*, void (M::*)()>> named = {
        {"workspaceSettingsChanged", &M::workspaceSettingsChanged},
        {"inputPathChanged", &M::inputPathChanged},
        {"outputFolderChanged", &M::outputFolderChanged},
        {"workspaceNameChanged", &M::workspaceNameChanged},
        {"colmapExecutablePathChanged", &M::colmapExecutablePathChanged},
        {"colmapCapabilitiesChanged", &M::colmapCapabilitiesChanged},
        {"inputAnalysisChanged", &M::inputAnalysisChanged},
        {"extractionStateChanged", &M::extractionStateChanged},
        {"sfmStateChanged", &M::sfmStateChanged},
        {"cloudUploadStateChanged", &M::cloudUploadStateChanged},
        {"splatStateChanged", &M::splatStateChanged},
        {"operationLogChanged", &M::operationLogChanged},
        {"summaryChanged", &M::summaryChanged},
        {"splatSummaryChanged", &M::splatSummaryChanged},
        {"splatTotalIterationsChanged", &M::splatTotalIterationsChanged},
        {"inputVideoDurationSecondsChanged", &M::inputVideoDurationSecondsChanged},
        {"errorMessageChanged", &M::errorMessageChanged},
        {"isShowingErrorChanged", &M::isShowingErrorChanged},
        {"isShowingMemoryWarningChanged", &M::isShowingMemoryWarningChanged},
        {"recentWorkspacesChanged", &M::recentWorkspacesChanged},
        {"workspaceTasksChanged", &M::workspaceTasksChanged},
    };
    for (const auto& [name, signal] : named) {
      QObject::connect(&model, signal, &model, [this, name = std::string(name)] { ++valueSignals[name]; });
    }
    QObject::connect(&model, &M::stateChanged, &model,
                     [this](StateSlices changed) { stateNotices.push_back(changed); });
  }
  // Forgets what was heard so far: the next phase of a test counts from here.
  void clear() {
    valueSignals.clear();
    stateNotices.clear();
  }
};

// Starting a step is one transaction: the window hears each value signal that changed once and
// one `stateChanged` naming the step's slice and the tasks, whatever the start cleared (a second
// preparation clears every later step's result).
TEST(ModelState, StartingEachStepIsOneNotice) {
  struct Case {
    const char* step;
    StateSlice slice;
    const char* stateSignal;
    std::function<void(SfMHarness&)> setUp;
    std::function<void(NimbrelStudioModel&)> start;
  };
  const std::vector<Case> cases = {
      {"image preparation", StateSlice::extraction, "extractionStateChanged",
       [](SfMHarness& h) { h.completeSfM(); },
       [](NimbrelStudioModel& model) { model.startExtraction(); }},
      {"SfM", StateSlice::sfm, "sfmStateChanged", [](SfMHarness&) {},
       [](NimbrelStudioModel& model) { model.runSfM(); }},
      {"splat generation", StateSlice::splat, "splatStateChanged",
       [](SfMHarness& h) { h.completeSfM(); },
       [](NimbrelStudioModel& model) { ModelTestAccess{model}.startSplatConversion(); }},
      // The chain's task and its first step (the images are prepared: the SfM).
      {"Run All", StateSlice::sfm, "sfmStateChanged", [](SfMHarness&) {},
       [](NimbrelStudioModel& model) { ModelTestAccess{model}.runAllSteps(); }},
      {"local reconstruction", StateSlice::sfm, "sfmStateChanged", [](SfMHarness&) {},
       [](NimbrelStudioModel& model) { model.runLocalReconstruction(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SfMHarness h;
    c.setUp(h);
    NoticeLog log(*h.model);
    c.start(*h.model);
    ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning()) << h.model->errorMessage();
    ASSERT_EQ(log.stateNotices.size(), 1u);
    EXPECT_TRUE(log.stateNotices[0].has(c.slice));
    EXPECT_TRUE(log.stateNotices[0].has(StateSlice::tasks));
    for (const auto& [name, count] : log.valueSignals) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(log.valueSignals[c.stateSignal], 1);
    EXPECT_EQ(log.valueSignals["workspaceTasksChanged"], 1);
  }
}

// Runs the worker queued first (its progress reports reach the model meanwhile) without
// delivering what it posted: the step's result then waits on the UI thread's queue.
void runQueuedWorker(SfMHarness& h) {
  ASSERT_FALSE(h.world.background.empty());
  auto work = std::move(h.world.background.front());
  h.world.background.pop_front();
  work();
}

// A step's end is one transaction: its result and the outcome shown over it, each value signal
// once, the alert's untouched unless the end raised one. The reads of the records are queued as
// the app queues them (off the UI thread), so what the window hears is counted as it hears it:
// the end, then the read the end asked for, which announces only what it changed (nothing, where
// the end already showed what the records hold). Where a chain goes on, its next step starts in a
// notice of its own after the end's, so its refresh finds no step running.
TEST(ModelState, EndingEachStepIsOneNotice) {
  struct Case {
    const char* what;
    // Brings the step to the point just before the end.
    std::function<void(SfMHarness&)> setUp;
    // The end; none: the queued worker's result delivered.
    std::function<void(SfMHarness&)> end;
    std::size_t notices = 1;
    // What the first notice must name, and whether it raised the alert.
    StateSlices slices = StateSlice::tasks;
    bool alerts = false;
    // The end asked for a read of the records, which is run and delivered after it.
    bool read = true;
    // What the read's notice names, when the read is news.
    StateSlices readSlices = {};
  };
  const std::vector<Case> cases = {
      // Two: the end, then what the read says of the later steps, whose records were made from
      // the images the run replaced (stale, missing, or valid again for the same settings).
      {"image preparation", [](SfMHarness& h) {
         h.model->startExtraction();
         runQueuedWorker(h);
       }, {}, 2, StateSlices(StateSlice::extraction) | StateSlice::tasks, false, true,
       StateSlices(StateSlice::sfm) | StateSlice::cloudUpload},
      {"an SfM step, the next one starting", [](SfMHarness& h) {
         h.model->runSfM();
         runQueuedWorker(h);
       }, {}, 1, StateSlice::sfm, false, false},
      {"the SfM task, with its last step", [](SfMHarness& h) {
         h.model->runSfM();
         h.runUntil(SfMStepKind::sparseModel);
         runQueuedWorker(h);
       }, {}, 1, StateSlices(StateSlice::sfm) | StateSlice::tasks},
      {"a failed SfM step, its alert raised", [](SfMHarness& h) {
         h.model->runSfM();
         h.fake.set("fail-feature_extractor");
         runQueuedWorker(h);
       }, {}, 1, StateSlices(StateSlice::sfm) | StateSlice::tasks | StateSlice::alerts, true},
      {"splat generation", [](SfMHarness& h) {
         h.completeSfM();
         ModelTestAccess{*h.model}.startSplatConversion();
         runQueuedWorker(h);
       }, {}, 1, StateSlices(StateSlice::splat) | StateSlice::tasks, false, false},
      // None: the stops are asked for; what they change, each step's end reports.
      {"cancelling every step", [](SfMHarness& h) { h.model->runSfM(); },
       [](SfMHarness& h) { h.model->cancelAllTasks(); }, 0, {}, false, false},
      {"the cancelled step's end", [](SfMHarness& h) {
         h.model->runSfM();
         h.model->cancelAllTasks();
         runQueuedWorker(h);
       }, {}, 1, StateSlices(StateSlice::sfm) | StateSlice::tasks},
      // Two: the SfM task's end, then, behind what was queued for the UI thread, the chain's
      // splat start in a transaction of its own.
      {"the SfM task in Run All, splat generation following", [](SfMHarness& h) {
         ModelTestAccess{*h.model}.runAllSteps();
         h.runUntil(SfMStepKind::sparseModel);
         runQueuedWorker(h);
       }, [](SfMHarness& h) {
         do {
           QCoreApplication::processEvents();
         } while (ModelTestAccess{*h.model}.isChainHandingOn());
       }, 2, StateSlices(StateSlice::sfm) | StateSlice::tasks, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SfMHarness h(true);
    NoticeLog log(*h.model);
    c.setUp(h);
    ASSERT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
    log.clear();
    if (c.end) {
      c.end(h);
    } else {
      QCoreApplication::processEvents();
    }
    if (c.read) {
      // The read the end asked for is all that is queued; it comes back.
      ASSERT_EQ(h.world.background.size(), 1u);
      h.world.finishBackgroundWork();
      EXPECT_TRUE(h.world.background.empty());
    }
    EXPECT_EQ(log.stateNotices.size(), c.notices);
    for (const auto& [name, count] : log.valueSignals) {
      EXPECT_LE(count, static_cast<int>(c.notices)) << name;
    }
    EXPECT_EQ(h.model->isShowingError(), c.alerts) << h.model->errorMessage();
    if (log.stateNotices.empty()) continue;
    EXPECT_EQ(log.stateNotices[0].bits & c.slices.bits, c.slices.bits);
    EXPECT_EQ(log.stateNotices[0].has(StateSlice::alerts), c.alerts);
    if (c.read && c.notices == 2 && log.stateNotices.size() == 2) {
      EXPECT_EQ(log.stateNotices[1], c.readSlices);
    }
  }
}

// A read that finds what the window already shows says nothing; one that finds a change names
// only the slices it changed, and each changed value's signal once.
TEST(ModelState, AReadAnnouncesOnlyWhatItChanged) {
  FakeWorld world;
  world.workspaceReadsQueued = true;
  auto model = makeModel(world);
  const fs::path workspace =
      openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  while (!world.background.empty()) world.finishBackgroundWork();
  NoticeLog log(*model);
  ModelTestAccess{*model}.refreshWorkspaceState();
  while (!world.background.empty()) world.finishBackgroundWork();
  EXPECT_TRUE(log.stateNotices.empty());
  EXPECT_TRUE(log.valueSignals.empty());

  // The records of every step but training appear: those steps' slices change, nothing else.
  completedRecords(*model, workspace).write(workspace);
  ModelTestAccess{*model}.refreshWorkspaceState();
  while (!world.background.empty()) world.finishBackgroundWork();
  ASSERT_EQ(model->extractionState().state, Case::valid);
  ASSERT_EQ(log.stateNotices.size(), 1u);
  EXPECT_EQ(log.stateNotices[0],
            StateSlices(StateSlice::extraction) | StateSlice::sfm | StateSlice::cloudUpload);
  for (const auto& [name, count] : log.valueSignals) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(log.valueSignals["extractionStateChanged"], 1);
  EXPECT_EQ(log.valueSignals.count("errorMessageChanged"), 0u);

  // Read again, unchanged: nothing.
  log.clear();
  ModelTestAccess{*model}.refreshWorkspaceState();
  while (!world.background.empty()) world.finishBackgroundWork();
  EXPECT_TRUE(log.stateNotices.empty());
  EXPECT_TRUE(log.valueSignals.empty());
}

// The window's commands: each is one notice, and closing an alert clears what it showed.
TEST(ModelState, TheWindowsCommandsAreOneNoticeEach) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Commands"));
  NoticeLog log(*model);
  ModelTestAccess{*model}.showError("Broken.");
  EXPECT_TRUE(model->isShowingError());
  EXPECT_EQ(model->errorMessage(), "Broken.");
  model->dismissError();
  EXPECT_FALSE(model->isShowingError());
  EXPECT_EQ(model->errorMessage(), "");
  ASSERT_EQ(log.stateNotices.size(), 2u);
  EXPECT_EQ(log.stateNotices[1], StateSlices(StateSlice::alerts));
  EXPECT_EQ(log.valueSignals["errorMessageChanged"], 2);
  EXPECT_EQ(log.valueSignals["isShowingErrorChanged"], 2);

  ModelTestAccess{*model}.setIsShowingMemoryWarning(true);
  model->dismissMemoryWarning();
  EXPECT_FALSE(model->isShowingMemoryWarning());
  EXPECT_EQ(log.stateNotices.size(), 4u);

  const fs::path input = world.input("photos", InputKind::imageFolder);
  model->chooseInput(input);
  EXPECT_EQ(model->inputPath(), input);
  EXPECT_EQ(log.stateNotices.size(), 5u);
  EXPECT_EQ(log.valueSignals["inputPathChanged"], 1);
  model->chooseOutputFolder(std::nullopt);
  EXPECT_FALSE(model->outputFolder());
  EXPECT_EQ(log.stateNotices.size(), 6u);
  EXPECT_EQ(log.valueSignals["outputFolderChanged"], 1);
}

TEST(ModelState, ARefreshAskedForInATransactionRunsOnceAtItsEnd) {
  FakeWorld world;
  auto model = makeModel(world);
  const fs::path workspace =
      openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  completedRecords(*model, workspace).write(workspace);
  const StateRefreshCounts before = model->stateRefreshCounts();
  {
    const auto changing = ModelTestAccess{*model}.transaction();
    ModelTestAccess{*model}.refreshWorkspaceState();
    ModelTestAccess{*model}.refreshWorkspaceState();
    EXPECT_EQ(model->stateRefreshCounts().recordReads, before.recordReads);
    EXPECT_NE(model->extractionState().state, Case::valid);
  }
  EXPECT_EQ(model->stateRefreshCounts().recordReads, before.recordReads + 1);
  EXPECT_EQ(model->extractionState().state, Case::valid);
  EXPECT_EQ(model->sfmState().state, Case::valid);
}

TEST(ModelState, SwitchingWorkspacesReadsTheNewOneOnceAgainstItsOwnInput) {
  FakeWorld world;
  auto model = makeModel(world);
  const fs::path photos = world.input("photos", InputKind::imageFolder);
  const fs::path trees = world.input("trees", InputKind::imageFolder);
  const fs::path garden = openWorkspaceWithInput(*model, world, photos, "Garden");
  const fs::path orchard = openWorkspaceWithInput(*model, world, trees, "Orchard");
  // Records made for the trees: read against the photos they would all be stale.
  completedRecords(*model, orchard).write(orchard);
  ASSERT_TRUE(model->openWorkspace(garden));
  world.finishBackgroundWork();
  ASSERT_EQ(model->inputPath(), photos);

  int notices = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::stateChanged, [&](StateSlices) { ++notices; });
  const StateRefreshCounts before = model->stateRefreshCounts();
  ASSERT_TRUE(model->openWorkspace(orchard));
  // The settings and the input of the record are applied in one transaction; the input is not
  // analysed yet, so nothing is read against it.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(model->stateRefreshCounts().recordReads, before.recordReads);
  world.finishBackgroundWork();
  // The analysis and the duration reading each come back as one transaction; only the analysis
  // has the records read, once.
  EXPECT_EQ(notices, 3);
  EXPECT_EQ(model->stateRefreshCounts().recordReads, before.recordReads + 1);
  EXPECT_EQ(model->inputPath(), trees);
  EXPECT_EQ(model->extractionState().state, Case::valid);
  EXPECT_EQ(model->sfmState().state, Case::valid);
}

TEST(ModelState, ARecentListOfDeletedFoldersIsEmptiedAndStoredEmpty) {
  FakeWorld world;
  world.storedRecent = R"([{"name":"Gone","path":"\/nowhere\/Gone_NimbrelStudio"}])";
  auto model = makeModel(world);
  EXPECT_TRUE(model->recentWorkspaces().empty());
  EXPECT_EQ(world.storedRecent, "[]");
}

TEST(ModelState, AStepRunsExactlyWhileItsHandleIsSet) {
  FakeWorld world;
  auto model = makeModel(world);
  TaskHandlePointer first = ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::extraction);
  EXPECT_EQ(ModelTestAccess{*model}.taskHandle(WorkspaceTask::extraction), first);
  EXPECT_TRUE(model->isAnyWorkspaceTaskRunning());
  EXPECT_EQ(world.sleepHolds, 1);
  // A newer task of the same step replaces the handle; the old task's end leaves it alone.
  TaskHandlePointer second = ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::extraction);
  ModelTestAccess{*model}.endWorkspaceTask(WorkspaceTask::extraction, first);
  EXPECT_EQ(ModelTestAccess{*model}.taskHandle(WorkspaceTask::extraction), second);
  EXPECT_EQ(world.sleepHolds, 1);
  ModelTestAccess{*model}.endWorkspaceTask(WorkspaceTask::extraction, second);
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));
  EXPECT_FALSE(model->isAnyWorkspaceTaskRunning());
  EXPECT_EQ(world.sleepHolds, 0);
}

// The texts and the readiness rules read what the model derives from its tasks and its input
// only through the state record, so the record must carry it as the model has it.
TEST(ModelState, TheRecordCarriesWhatIsDerivedFromTheTasksAndTheInput) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path clip = world.input("long.mp4", InputKind::standardVideo);
  world.durations[clip.string()] = 1000.5;
  openWorkspaceWithInput(*model, world, clip);
  // Five frames per second at the full frame size: a budget of 1,000 s.
  model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                             records::StandardVideoFramesPerSecond::five);
  model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFrameResolutionLimit,
                             records::StandardVideoFrameResolutionLimit::full2048);
  EXPECT_EQ(model->state().videoProcessingDurationLimitSeconds, std::optional<double>(1000));
  EXPECT_EQ(model->state().processedVideoDurationSeconds, std::optional<double>(1000));
  EXPECT_EQ(videoDurationCapText(model->state()),
            std::optional<std::string>("Video will be capped at 16m 40s"));

  for (WorkspaceTask task : {WorkspaceTask::extraction, WorkspaceTask::sfm, WorkspaceTask::cloudUpload,
                             WorkspaceTask::conversion, WorkspaceTask::runAll,
                             WorkspaceTask::localReconstruction}) {
    TaskHandlePointer handle = ModelTestAccess{*model}.beginWorkspaceTask(task);
    EXPECT_TRUE(model->state().isAnyWorkspaceTaskRunning);
    ModelTestAccess{*model}.endWorkspaceTask(task, handle);
    EXPECT_FALSE(model->state().isAnyWorkspaceTaskRunning);
  }
}

TEST(ModelState, MonitorsAreStoppedWithTheModelAndClearTheirText) {
  FakeWorld world;
  auto model = makeModel(world);
  auto samples = std::make_shared<int>(0);
  ModelTestAccess{*model}.startMemoryMonitor(MemoryMonitor::sfm, std::chrono::milliseconds(1000), [samples] {
    ++*samples;
    return std::optional<std::string>("RAM 1.2 GB");
  });
  // One sample at once, then one a second.
  EXPECT_EQ(*samples, 1);
  world.advanceTimers(999);
  EXPECT_EQ(*samples, 1);
  world.advanceTimers(2001);
  EXPECT_EQ(*samples, 4);
  EXPECT_EQ(model->sfmRuntimeMemoryText(), std::optional<std::string>("RAM 1.2 GB"));
  ModelTestAccess{*model}.stopMemoryMonitor(MemoryMonitor::sfm);
  EXPECT_FALSE(model->sfmRuntimeMemoryText());
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));
  world.advanceTimers(5000);
  EXPECT_EQ(*samples, 4);

  ModelTestAccess{*model}.startMemoryMonitor(MemoryMonitor::splat, std::chrono::milliseconds(1000), [samples] {
    ++*samples;
    return std::optional<std::string>("x");
  });
  world.advanceTimers(1000);
  EXPECT_EQ(*samples, 6);
  model.reset();
  world.advanceTimers(5000);
  EXPECT_EQ(*samples, 6);
  EXPECT_EQ(world.activeTimerCount(), 0u);
}

TEST(ModelState, DestructionHoldsNoSleepPreventionAndDropsLateResults) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path input = world.input("clip.mp4", InputKind::standardVideo);
  world.durations[input.string()] = 42;
  model->chooseInput(input);
  ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::conversion);
  EXPECT_EQ(world.sleepHolds, 1);
  model.reset();
  EXPECT_EQ(world.sleepHolds, 0);
  world.finishBackgroundWork();  // the readings end after the model went: nothing happens
}

}  // namespace
}  // namespace nimbrel::model
