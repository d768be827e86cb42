#include <chrono>

#include <gtest/gtest.h>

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
