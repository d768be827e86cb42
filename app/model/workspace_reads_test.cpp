// The step records are read off the UI thread: here the reads wait in the fake world's queue, as
// in the app they wait for their thread, so each test can look at the model while one is on its
// way and decide when it comes back.
#include <chrono>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/base/test_support.h"
#include "app/model/completed_records_fixture.h"
#include "app/records/record_files.h"
#include "app/model/model_test_support.h"
#include "app/tasks/serial_queue.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;
using Case = WorkspaceStepState::Case;

// Two workspaces: the garden without any step done, the orchard with every step done (and a
// training run).
struct TwoWorkspaces {
  FakeWorld world;
  std::unique_ptr<NimbrelStudioModel> model;
  fs::path garden;
  fs::path orchard;

  TwoWorkspaces() {
    world.workspaceReadsQueued = true;
    model = makeModel(world);
    const fs::path photos = world.input("photos", InputKind::imageFolder);
    garden = openWorkspaceWithInput(*model, world, photos, "Garden");
    orchard = openWorkspaceWithInput(*model, world, photos, "Orchard");
    const CompletedRecords done = completedRecords(*model, orchard);
    done.write(orchard);
    const fs::path run = orchard / "splats" / "1";
    trainer::writeSplatMetadata(completedSplatRun(*model, done.sfm, run, "2026-01-02T04:05:06Z"), run);
    runEverything();
  }

  // Runs the queued work until nothing more is queued: a read comes back and may ask for another.
  void runEverything() {
    while (!world.background.empty()) world.finishBackgroundWork();
  }
  // Opens `workspace` and lets its input's readings come back; its records' read stays queued.
  void openLeavingTheReadQueued(const fs::path& workspace) {
    ASSERT_TRUE(model->openWorkspace(workspace));
    world.finishBackgroundWork();
    ASSERT_EQ(world.background.size(), 1u) << "the read of the records";
  }
};

TEST(WorkspaceReads, NothingStartsWhileAnOpenedWorkspaceIsReadAndItsStatesComeWithTheRead) {
  TwoWorkspaces w;
  w.openLeavingTheReadQueued(w.garden);
  w.runEverything();
  ASSERT_EQ(w.model->extractionState().state, Case::missing);
  const StateRefreshCounts before = w.model->stateRefreshCounts();

  w.openLeavingTheReadQueued(w.orchard);
  // The garden's states are gone and the orchard's are not known yet: nothing may start, since
  // what would run again may already be done.
  EXPECT_TRUE(w.model->state().isReadingWorkspace);
  EXPECT_EQ(w.model->extractionStatusMessage(), "Reading workspace...");
  EXPECT_FALSE(w.model->extractionMetadata());
  EXPECT_FALSE(w.model->canExtractImages());
  EXPECT_FALSE(w.model->canRunAllSteps());
  w.model->startExtraction();
  w.model->requestRunAllSteps();
  EXPECT_FALSE(w.model->isAnyWorkspaceTaskRunning());
  EXPECT_FALSE(w.model->isShowingError());
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads);

  int notices = 0;
  QObject::connect(w.model.get(), &NimbrelStudioModel::stateChanged, [&](StateSlices) { ++notices; });
  w.runEverything();
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(w.model->state().isReadingWorkspace);
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
  EXPECT_EQ(w.model->sfmState().state, Case::valid);
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads + 1);
}

TEST(WorkspaceReads, AReadOfAWorkspaceLeftMeanwhileIsNeverPublished) {
  TwoWorkspaces w;
  w.openLeavingTheReadQueued(w.orchard);
  w.runEverything();
  w.openLeavingTheReadQueued(w.garden);
  // Back to the orchard before the garden's read is back: that read is of no use.
  ASSERT_TRUE(w.model->openWorkspace(w.orchard));
  std::vector<std::string> publishedImageFolders;
  QObject::connect(w.model.get(), &NimbrelStudioModel::stateChanged, [&](StateSlices changed) {
    if (changed.has(StateSlice::extraction) && w.model->extractionMetadata()) {
      publishedImageFolders.push_back(w.model->extractionMetadata()->imageFolder);
    }
  });
  const StateRefreshCounts before = w.model->stateRefreshCounts();
  w.runEverything();
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
  EXPECT_EQ(w.model->sfmState().state, Case::valid);
  ASSERT_TRUE(w.model->extractionMetadata());
  ASSERT_FALSE(publishedImageFolders.empty());
  for (const std::string& folder : publishedImageFolders) {
    EXPECT_TRUE(folder.starts_with(w.orchard.string())) << folder;
  }
  // The garden's read and the orchard's, one after the other.
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads + 2);
}

// A setting the photo folder does not use (a video's frame rate): every step stays valid
// whatever its value.
void toggleAnUnusedSetting(NimbrelStudioModel& model) {
  using records::StandardVideoFramesPerSecond;
  const bool four =
      model.workspaceSettings().standardVideoFramesPerSecond == StandardVideoFramesPerSecond::four;
  model.setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                            four ? StandardVideoFramesPerSecond::five : StandardVideoFramesPerSecond::four);
}

// The records may change outside the app (a result copied in or deleted by hand): the next change
// the user makes shows what the disk holds, not what was read before.
TEST(WorkspaceReads, ASettingChangeShowsTheRecordsAsTheDiskHoldsThemNow) {
  const struct {
    const char* change;
    std::function<void(const fs::path& workspace)> apply;
    Case extraction;
    Case sfm;
    SplatWorkflowState::Case splat;
  } cases[] = {
      {"the SfM record deleted",
       [](const fs::path& workspace) {
         fs::remove(workspace / records::sfmFolderName / records::sfmMetadataFileName);
       },
       Case::valid, Case::missing, SplatWorkflowState::Case::idle},
      {"the image record made unreadable",
       [](const fs::path& workspace) {
         base::testing::writeText(
             workspace / records::extractedFolderName / records::extractionMetadataFileName, "{");
       },
       Case::missing, Case::stale, SplatWorkflowState::Case::idle},
      {"the splat runs deleted",
       [](const fs::path& workspace) { fs::remove_all(workspace / "splats"); },
       Case::valid, Case::valid, SplatWorkflowState::Case::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    TwoWorkspaces w;
    w.openLeavingTheReadQueued(w.orchard);
    w.runEverything();
    ASSERT_EQ(w.model->splatState().state, SplatWorkflowState::Case::complete);
    c.apply(w.orchard);
    const StateRefreshCounts before = w.model->stateRefreshCounts();

    toggleAnUnusedSetting(*w.model);
    // At once, from the last read; the read of the disk is on its way.
    EXPECT_EQ(w.model->sfmState().state, Case::valid);
    EXPECT_EQ(w.world.background.size(), 1u);
    EXPECT_FALSE(w.model->state().isReadingWorkspace);
    w.runEverything();
    EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads + 1);
    EXPECT_EQ(w.model->extractionState().state, c.extraction);
    EXPECT_EQ(w.model->sfmState().state, c.sfm);
    EXPECT_EQ(w.model->splatState().state, c.splat);
  }
}

TEST(WorkspaceReads, ChangesMadeWhileAReadIsOnItsWayShareTheOneReadAfterIt) {
  TwoWorkspaces w;
  w.openLeavingTheReadQueued(w.orchard);
  w.runEverything();
  const StateRefreshCounts before = w.model->stateRefreshCounts();

  // The states follow a setting at once, from the last read.
  w.model->setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping,
                               !w.model->workspaceSettings().useGlobalMapping);
  EXPECT_EQ(w.model->sfmState().state, Case::stale);
  // A burst: twenty more changes while the first change's read is on its way, the records
  // deleted outside the app halfway through.
  for (int change = 0; change < 20; ++change) {
    if (change == 10) fs::remove_all(w.orchard / records::sfmFolderName);
    toggleAnUnusedSetting(*w.model);
    EXPECT_EQ(w.world.background.size(), 1u) << "one read on its way at a time";
  }
  w.runEverything();
  // The read on its way, and one more for every change after it began.
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads + 2);
  EXPECT_EQ(w.model->sfmState().state, Case::missing);
  EXPECT_EQ(w.model->extractionState().state, Case::valid);

  // The splat runs that count depend on the trainer's settings: they are looked for again, and
  // meanwhile the workspace keeps showing its states.
  const StateRefreshCounts beforeTrainerSetting = w.model->stateRefreshCounts();
  w.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps,
                               w.model->workspaceSettings().splatTrainingSteps + 1000);
  EXPECT_EQ(w.world.background.size(), 1u);
  EXPECT_FALSE(w.model->state().isReadingWorkspace);
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
  w.runEverything();
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, beforeTrainerSetting.recordReads + 1);
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
}

TEST(WorkspaceReads, AFailedStepIsShownAtOnceAndOverTheStatesItsReadBrings) {
  TwoWorkspaces w;
  w.openLeavingTheReadQueued(w.garden);
  w.runEverything();
  w.world.preparation = [](const auto&, const auto&, const auto&) -> records::PreparedInput {
    throw std::runtime_error("The video could not be read.");
  };
  const WorkspaceStepState failed = WorkspaceStepState::failed("The video could not be read.");
  w.model->startExtraction();
  w.world.finishBackgroundWork();
  // The step has ended and says so; the read its end asked for is on its way.
  ASSERT_FALSE(w.model->isAnyWorkspaceTaskRunning());
  ASSERT_EQ(w.world.background.size(), 1u);
  EXPECT_EQ(w.model->extractionState(), failed);
  EXPECT_TRUE(w.model->isShowingError());
  // The alert closed before the read is back stays closed; the step still shows its failure.
  ModelTestAccess{*w.model}.setIsShowingError(false);
  w.runEverything();
  EXPECT_EQ(w.model->extractionState(), failed);
  EXPECT_EQ(w.model->extractionStatusMessage(), "The video could not be read.");
  EXPECT_FALSE(w.model->isShowingError());

  // A step started before the read is back owns the states: the old outcome is not put back.
  w.model->startExtraction();
  w.world.finishBackgroundWork();
  ASSERT_EQ(w.world.background.size(), 1u);
  ModelTestAccess{*w.model}.setIsShowingError(false);
  w.world.preparation = FakeWorld().preparation;
  w.model->startExtraction();
  ASSERT_TRUE(w.model->isWorkspaceTaskRunning(WorkspaceTask::extraction));
  w.runEverything();
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
  EXPECT_EQ(w.model->extractionStatusMessage(), "Extracted ready");
  EXPECT_FALSE(w.model->isShowingError());
}

TEST(WorkspaceReads, AReadStillOnItsWayWhenTheModelGoesIsDropped) {
  auto w = std::make_unique<TwoWorkspaces>();
  w->openLeavingTheReadQueued(w->orchard);
  std::deque<std::function<void()>> queued = std::move(w->world.background);
  w->model.reset();
  // The read runs and posts its result to a closed mailbox: nothing reaches the model.
  for (auto& work : queued) work();
  QCoreApplication::processEvents();
}

// The app's quit tells the read on its way to stop: it ends before its records and brings nothing
// back, and no read after it does either.
TEST(WorkspaceReads, AReadOnItsWayWhenTheAppQuitsStopsAndBringsNothing) {
  TwoWorkspaces w;
  w.openLeavingTheReadQueued(w.orchard);
  const StateRefreshCounts before = w.model->stateRefreshCounts();
  w.model->cancelAllWorkForQuit();
  w.runEverything();
  EXPECT_EQ(w.model->stateRefreshCounts().recordReads, before.recordReads);
  EXPECT_TRUE(w.model->state().isReadingWorkspace);
  EXPECT_EQ(w.model->sfmState().state, Case::missing);
}

// The read itself: a raised cancel ends it with the cancellation, not with records found missing.
TEST(WorkspaceReads, ARaisedCancelEndsTheReadOfTheRecords) {
  TwoWorkspaces w;
  tasks::CancelToken cancel;
  EXPECT_TRUE(readWorkspaceRecords(w.orchard, {}, cancel).sfm.has_value());
  cancel.cancel();
  EXPECT_THROW(readWorkspaceRecords(w.orchard, {}, cancel), tasks::CancellationError);
}

TEST(WorkspaceReads, AReadOnAnotherThreadComesBackThroughTheMailbox) {
  FakeWorld world;
  // A queue of its own, as in the app.
  auto reads = std::make_unique<tasks::SerialQueue>();
  ModelServices services = world.services();
  services.runWorkspaceRead = [&reads](tasks::Job job) { reads->submit(std::move(job.work)); };
  auto model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, services);
  const fs::path garden =
      openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  ASSERT_TRUE(processEventsUntil([&] { return !model->state().isReadingWorkspace; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(model->extractionState().state, Case::missing);

  completedRecords(*model, garden).write(garden);
  ModelTestAccess{*model}.refreshWorkspaceState();
  ASSERT_TRUE(processEventsUntil([&] { return model->sfmState().state == Case::valid; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(model->extractionState().state, Case::valid);

  // The model goes with a read on its way: the read ends on its thread, its result is dropped.
  ModelTestAccess{*model}.refreshWorkspaceState();
  model.reset();
  reads.reset();
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace nimbrel::model
