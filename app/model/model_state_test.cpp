#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/model/recent_workspaces.h"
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
  model->saveWorkspaceMetadata(std::nullopt);
  model->waitUntilWorkspaceRecordWritten();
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
  model->waitUntilWorkspaceRecordWritten();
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
    const auto outer = model->transaction();
    model->setSplatTotalIterations(100);
    {
      const auto inner = model->transaction();
      model->setExtractionProgress(0.5);
      model->setSplatTotalIterations(200);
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
  model->setOperationLog("line");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], StateSlices(StateSlice::operationLog));
  model->setConversionProgress(0.5);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2], StateSlices(StateSlice::splat));
  { const auto idle = model->transaction(); }
  EXPECT_EQ(notices.size(), 3u);
}

TEST(ModelState, ARefreshAskedForInATransactionRunsOnceAtItsEnd) {
  FakeWorld world;
  auto model = makeModel(world);
  const fs::path workspace =
      openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  completedRecords(*model, workspace).write(workspace);
  const StateRefreshCounts before = model->stateRefreshCounts();
  {
    const auto changing = model->transaction();
    model->refreshWorkspaceState();
    model->refreshWorkspaceState();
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
  TaskHandlePointer first = model->beginWorkspaceTask(WorkspaceTask::extraction);
  EXPECT_EQ(model->extractionTask(), first);
  EXPECT_TRUE(model->isAnyWorkspaceTaskRunning());
  EXPECT_EQ(world.sleepHolds, 1);
  // A newer task of the same step replaces the handle; the old task's end leaves it alone.
  TaskHandlePointer second = model->beginWorkspaceTask(WorkspaceTask::extraction);
  model->endWorkspaceTask(WorkspaceTask::extraction, first);
  EXPECT_EQ(model->extractionTask(), second);
  EXPECT_EQ(world.sleepHolds, 1);
  model->endWorkspaceTask(WorkspaceTask::extraction, second);
  EXPECT_FALSE(model->extractionTask());
  EXPECT_FALSE(model->isAnyWorkspaceTaskRunning());
  EXPECT_EQ(world.sleepHolds, 0);
}

TEST(ModelState, MonitorsAreStoppedWithTheModelAndClearTheirText) {
  FakeWorld world;
  auto model = makeModel(world);
  auto samples = std::make_shared<int>(0);
  model->startMemoryMonitor(MemoryMonitor::sfm, std::chrono::milliseconds(1000), [samples] {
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
  model->stopSfMMemoryMonitor();
  EXPECT_FALSE(model->sfmRuntimeMemoryText());
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));
  world.advanceTimers(5000);
  EXPECT_EQ(*samples, 4);

  model->startMemoryMonitor(MemoryMonitor::splat, std::chrono::milliseconds(1000), [samples] {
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
  model->setInputPath(input);
  model->beginWorkspaceTask(WorkspaceTask::conversion);
  EXPECT_EQ(world.sleepHolds, 1);
  model.reset();
  EXPECT_EQ(world.sleepHolds, 0);
  world.finishBackgroundWork();  // the readings end after the model went: nothing happens
}

}  // namespace
}  // namespace nimbrel::model
