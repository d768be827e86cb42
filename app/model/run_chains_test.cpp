#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/model/step_test_harness.h"
#include "app/records/record_files.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using testing::FakeWorld;
using testing::SfMHarness;
namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;

// A harness whose images are not prepared yet: Run All starts at the preparation.
struct ChainHarness : SfMHarness {
  explicit ChainHarness(bool readsQueued = false) : SfMHarness(readsQueued) {
    // Back to a fresh input, whose preparation has not run.
    fs::path other = world.input("more-photos", InputKind::imageFolder);
    model->chooseInput(other);
    drain();
  }
  // Runs the queued work (a step's worker among it) to its end, as the worker threads would,
  // but leaves what it posts to the UI thread undelivered.
  void runQueuedWorkOnly() { world.runBackgroundWorkOnly(); }
};

bool holdsFileNamed(const fs::path& folder, const std::string& name) {
  std::error_code ignored;
  if (!fs::is_directory(folder, ignored)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) return true;
  }
  return false;
}

TEST(RunChains, RunAllPreparesReconstructsAndTrainsAndTheRecordsHoldAfterReopening) {
  ChainHarness h;
  ASSERT_NE(h.model->extractionState().state, Case::valid);
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  h.model->requestRunAllSteps();
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  // Busy: a second start does nothing, a second request is refused.
  ModelTestAccess{*h.model}.runAllSteps();
  h.model->requestRunAllSteps();
  EXPECT_EQ(h.model->errorMessage(), "Choose a workspace and input before running all steps.");
  ModelTestAccess{*h.model}.setIsShowingError(false);
  h.drain();

  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  EXPECT_EQ(h.model->extractionState().state, Case::valid);
  EXPECT_EQ(h.model->sfmState().state, Case::valid);
  EXPECT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete);
  ASSERT_TRUE(h.model->splatRadFile());
  EXPECT_TRUE(fs::exists(*h.model->splatRadFile()));
  EXPECT_EQ(h.world.sleepHolds, 0);

  // A new model opening the workspace finds every step valid from the records alone.
  auto reopened = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, h.services());
  ASSERT_TRUE(reopened->openWorkspace(h.workspace));
  h.world.finishBackgroundWork();
  ModelTestAccess{*reopened}.setColmapExecutablePath(h.fake.executable());
  EXPECT_EQ(reopened->extractionState().state, Case::valid);
  EXPECT_EQ(reopened->sfmState().state, Case::valid);
  EXPECT_EQ(reopened->splatState().state, SplatWorkflowState::Case::complete);
}

TEST(RunChains, CancellingEverythingDuringMatchingEndsTheChainWithoutAnAlert) {
  ChainHarness h;
  ModelTestAccess{*h.model}.runAllSteps();
  h.runUntil(SfMStepKind::matching);
  ASSERT_EQ(h.model->runningSfMStep(), std::optional(SfMStepKind::matching));
  h.model->cancelAllTasks();
  h.drain();
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::matching), "Cancelled");
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  EXPECT_FALSE(h.model->hasRunningChildProcesses());
  EXPECT_NE(h.model->splatState().state, SplatWorkflowState::Case::running);
}

// The model's end cancels every task it runs, as the window's quit does, so an end of the event
// loop the window never saw leaves no step running on for a window that is gone. Each worker
// here looks at its cancel, as the app's own do.
TEST(RunChains, TheModelsEndCancelsEveryTaskItRuns) {
  FakeWorld world;
  std::vector<std::string> sawCancel;
  auto look = [&sawCancel](const char* task, const tasks::CancelToken& cancel) {
    if (cancel.isCancelled()) sawCancel.emplace_back(task);
  };
  world.preparation = [&](const auto&, const auto&, const tasks::CancelToken& cancel) -> records::PreparedInput {
    look("preparation", cancel);
    throw tasks::CancellationError();
  };
  ModelServices services = world.services();
  services.locateColmap = [&](const tasks::CancelToken& cancel) {
    look("COLMAP lookup", cancel);
    return std::optional<fs::path>("/opt/colmap/colmap");
  };
  auto model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, services);
  testing::openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  model->refreshColmapExecutableIfIdle();
  model->startExtraction();
  ASSERT_TRUE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));
  sawCancel.clear();
  model.reset();
  world.finishBackgroundWork();
  EXPECT_EQ(sawCancel, (std::vector<std::string>{"COLMAP lookup", "preparation"}));
}

// The quit's wait with a COLMAP that ignores the polite stop: it notes its process id, then
// blocks on a pipe nobody writes to, until the test kills it.
TEST(RunChains, TheQuitWaitKeepsItsDeadlineWhileAChildIgnoresTheStopAndEndsWhenItIsGone) {
  using Clock = std::chrono::steady_clock;
  SfMHarness h;
  EXPECT_TRUE(h.model->waitForChildProcesses(Clock::now())) << "nothing runs yet";

  const fs::path pidFile = h.scratch.path() / "stubborn.pid";
  const fs::path blocker = h.scratch.fifo("stubborn.fifo");
  ModelTestAccess{*h.model}.setColmapExecutablePath(h.scratch.script(
      "stubborn-colmap", "trap '' TERM\necho $$ > '" + pidFile.string() + "'\nread line < '" +
                             blocker.string() + "'\n"));
  h.world.backgroundOnThreads = true;
  h.model->runSfM();
  pid_t child = 0;
  auto reported = [&] {
    if (child == 0) child = static_cast<pid_t>(std::atoll(base::testing::readText(pidFile).c_str()));
    return child > 0 && h.model->isMemoryMonitorRunning(MemoryMonitor::sfm);
  };
  ASSERT_TRUE(testing::processEventsUntil(reported, std::chrono::seconds(30)));
  // Killed whatever happens below, so no test run leaves it behind.
  std::shared_ptr<void> reaper(nullptr, [child](void*) { ::kill(child, SIGKILL); });

  h.model->cancelAllTasks();
  EXPECT_FALSE(h.model->waitForChildProcesses(Clock::now() + std::chrono::milliseconds(300)));
  EXPECT_TRUE(h.model->hasRunningChildProcesses());
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_EQ(::kill(child, 0), 0) << "the child ignored the stop and still runs";

  ::kill(child, SIGKILL);
  EXPECT_TRUE(h.model->waitForChildProcesses(Clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(h.model->hasRunningChildProcesses());
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::features), "Cancelled");
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
}

TEST(RunChains, AFailedPreparationEndsRunAllWithItsOwnAlert) {
  ChainHarness h;
  h.world.preparation = [](const auto&, const auto&, const auto&) -> records::PreparedInput {
    throw std::runtime_error("No images found.");
  };
  ModelTestAccess{*h.model}.runAllSteps();
  h.drain();
  EXPECT_EQ(h.model->errorMessage(), "No images found.");
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  EXPECT_FALSE(h.ran("feature_extractor"));
}

TEST(RunChains, MemoryWarningsStopTheChainAndContinueResumesIt) {
  ChainHarness h;
  h.world.physicalMemory = 1000000000ull;  // 1 GB: training is far above the warning line
  ModelTestAccess{*h.model}.runAllSteps();
  h.drain();
  EXPECT_EQ(h.model->sfmState().state, Case::valid);
  EXPECT_TRUE(h.model->isShowingMemoryWarning());
  EXPECT_EQ(h.model->pendingMemoryWarningAction(),
            std::optional(MemoryWarningAction::splatConversion));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  ModelTestAccess{*h.model}.setIsShowingMemoryWarning(false);
  h.model->continueAfterMemoryWarning();
  EXPECT_FALSE(h.model->pendingMemoryWarningAction());
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  h.drain();
  EXPECT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete);
}

// Prepared flat images on a machine where one COLMAP matching thread is already too much: Run
// All asks first, and "Continue" runs it with one thread.
TEST(RunChains, RunAllWarnsBeforeColmapOnPreparedImages) {
  SfMHarness h;
  ASSERT_EQ(h.model->extractionState().state, Case::valid);
  const auto estimate = h.model->colmapSfMMemoryEstimate();
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->physicalMemoryBytes, h.world.physicalMemory);
  EXPECT_FALSE(estimate->warningMessage());  // 16 GiB: the threads fit under the line

  h.world.physicalMemory = 2000000000ull;  // 2 GB: 8,192 guided features need 4 GiB a thread
  ASSERT_TRUE(h.model->colmapSfMMemoryEstimate()->warningMessage());
  h.model->requestRunAllSteps();
  EXPECT_TRUE(h.model->isShowingMemoryWarning());
  EXPECT_EQ(h.model->pendingMemoryWarningAction(), std::optional(MemoryWarningAction::allSteps));
  EXPECT_NE(h.model->memoryWarningMessage().find("Estimated peak RAM is about 4.83 GB"),
            std::string::npos)
      << h.model->memoryWarningMessage();
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  ModelTestAccess{*h.model}.setIsShowingMemoryWarning(false);
  h.model->continueAfterMemoryWarning();
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  h.drain();
  EXPECT_EQ(h.model->sfmState().state, Case::valid);
  bool oneThread = false;
  for (const auto& call : h.fake.calls()) {
    if (call.rfind("exhaustive_matcher ", 0) == 0 || call.rfind("sequential_matcher ", 0) == 0) {
      oneThread = call.find("--FeatureMatching.num_threads 1") != std::string::npos;
    }
  }
  EXPECT_TRUE(oneThread);
}

// A cancelled step says "Cancelled" without an alert, alone or in a chain, and still does once
// every read of the records its end and the chain's end asked for is back (queued, as the app runs
// them off the UI thread). A cancelled SfM step also keeps the time it ran.
TEST(RunChains, ACancelledStepSaysCancelledOnceTheReadsAreBack) {
  struct Case {
    const char* what;
    // Starts the step, alone or in a chain; its worker is left queued.
    std::function<void(SfMHarness&)> start;
    std::function<void(NimbrelStudioModel&)> cancel;
    // The status text the window shows of the step.
    std::function<std::string(const NimbrelStudioModel&)> status;
  };
  auto features = [](const NimbrelStudioModel& m) {
    return m.sfmStepStatusMessages().at(SfMStepKind::features);
  };
  auto training = [](const NimbrelStudioModel& m) { return m.splatStatusText(); };
  auto preparation = [](const NimbrelStudioModel& m) { return m.extractionStatusText(); };
  auto cancelSfM = [](NimbrelStudioModel& m) { m.cancelSfMTask(); };
  auto cancelTraining = [](NimbrelStudioModel& m) { m.cancelSplatConversion(); };
  auto cancelAll = [](NimbrelStudioModel& m) { m.cancelAllTasks(); };
  const std::vector<Case> cases = {
      {"an SfM step alone", [](SfMHarness& h) { h.model->runSfM(); }, cancelSfM, features},
      {"an SfM step in the reconstruction",
       [](SfMHarness& h) { h.model->runLocalReconstruction(); }, cancelSfM, features},
      {"an SfM step in Run All, everything cancelled",
       [](SfMHarness& h) { ModelTestAccess{*h.model}.runAllSteps(); }, cancelAll, features},
      {"training alone",
       [](SfMHarness& h) {
         h.completeSfM();
         ModelTestAccess{*h.model}.startSplatConversion();
       },
       cancelTraining, training},
      {"training in the reconstruction",
       [](SfMHarness& h) {
         h.completeSfM();
         h.model->runLocalReconstruction();
       },
       cancelTraining, training},
      {"training in Run All, everything cancelled",
       [](SfMHarness& h) {
         h.completeSfM();
         ModelTestAccess{*h.model}.runAllSteps();
       },
       cancelAll, training},
      {"image preparation in Run All, everything cancelled",
       [](SfMHarness& h) {
         ModelTestAccess{*h.model}.setExtractionState(WorkspaceStepState::missing());
         ModelTestAccess{*h.model}.runAllSteps();
       },
       cancelAll, preparation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SfMHarness h(true);
    // A preparation that stops when it is cancelled, as the real one does.
    const auto prepare = h.world.preparation;
    h.world.preparation = [prepare](const inputprep::InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress,
                                    const tasks::CancelToken& cancel) {
      cancel.throwIfCancelled();
      return prepare(request, progress, cancel);
    };
    c.start(h);
    ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning()) << h.model->errorMessage();
    const double startedAt = static_cast<double>(h.world.clockMs) / 1000.0;
    const bool ranFor = h.model->runningSfMStep().has_value();
    if (ranFor) {
      // The step has run 12 seconds when the user cancels it.
      h.world.clockMs += 12000;
      ModelTestAccess{*h.model}.applySfMStepProgress(SfMStepKind::features, 0.4,
                                                     "Extracting features", startedAt);
    }
    c.cancel(*h.model);
    h.drain();
    EXPECT_FALSE(h.model->isAnyWorkspaceTaskRunning());
    EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
    EXPECT_EQ(c.status(*h.model), "Cancelled");
    if (ranFor) {
      EXPECT_EQ(h.model->statusMessage(), "Cancelled");
      EXPECT_EQ(h.model->sfmStepDetailText(SfMStepKind::features),
                std::optional<std::string>("Elapsed: 12s"));
      EXPECT_EQ(h.model->sfmStepStates().at(SfMStepKind::features).state,
                WorkspaceStepState::Case::missing);
    }
  }
}

// Run All's steps, each cancelled by its own Cancel after its worker's last look at the cancel,
// while the worker's result waits for the UI thread: the window took the click, so the step ends
// as cancelled, leaves no record and the chain goes no further.
TEST(RunChains, ACancelTakenWhileAStepsResultIsOnItsWayRecordsNothingAndStopsTheChain) {
  struct Case {
    const char* what;
    // Whether the chain has reached the step: its worker is queued, its result not yet back.
    std::function<bool(const NimbrelStudioModel&)> reached;
    std::function<void(NimbrelStudioModel&)> cancel;
    std::function<std::string(const NimbrelStudioModel&)> status;
    // The step's record, in the workspace.
    std::function<bool(const fs::path&)> recorded;
  };
  auto sfmStep = [](SfMStepKind step, const char* record) {
    return Case{"", [step](const NimbrelStudioModel& m) { return m.runningSfMStep() == step; },
                [](NimbrelStudioModel& m) { m.cancelSfMTask(); },
                [step](const NimbrelStudioModel& m) { return m.sfmStepStatusMessages().at(step); },
                [record](const fs::path& workspace) { return fs::exists(workspace / "SFM" / record); }};
  };
  std::vector<Case> cases = {
      {"image preparation",
       [](const NimbrelStudioModel& m) { return m.isWorkspaceTaskRunning(WorkspaceTask::extraction); },
       [](NimbrelStudioModel& m) { m.cancelExtraction(); },
       [](const NimbrelStudioModel& m) { return m.extractionStatusText(); },
       [](const fs::path& workspace) {
         return fs::exists(workspace / records::extractedFolderName /
                           records::extractionMetadataFileName);
       }},
      sfmStep(SfMStepKind::features, records::sfmFeatureMetadataFileName),
      sfmStep(SfMStepKind::matching, records::sfmMatchingMetadataFileName),
      sfmStep(SfMStepKind::sparseModel, records::sfmMetadataFileName),
      {"training, its RAD file written",
       [](const NimbrelStudioModel& m) { return m.isWorkspaceTaskRunning(WorkspaceTask::conversion); },
       [](NimbrelStudioModel& m) { m.cancelSplatConversion(); },
       [](const NimbrelStudioModel& m) { return m.splatStatusText(); },
       [](const fs::path& workspace) {
         return holdsFileNamed(workspace / "splats", trainer::splatMetadataFileName);
       }},
  };
  cases[1].what = "feature extraction";
  cases[2].what = "feature matching";
  cases[3].what = "the sparse model";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChainHarness h(true);
    h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
    ModelTestAccess{*h.model}.runAllSteps();
    while (!c.reached(*h.model) && h.busy()) h.world.finishBackgroundWork();
    ASSERT_TRUE(c.reached(*h.model)) << h.model->errorMessage();

    h.runQueuedWorkOnly();
    const std::size_t commandsRun = h.fake.commands().size();
    c.cancel(*h.model);
    // The result reaches the UI thread after the cancel, then what follows runs to its end.
    h.world.finishBackgroundWork();
    h.drain();

    EXPECT_FALSE(h.model->isAnyWorkspaceTaskRunning());
    EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
    EXPECT_EQ(c.status(*h.model), "Cancelled");
    EXPECT_FALSE(c.recorded(h.workspace));
    // The chain stops at the cancelled step.
    EXPECT_EQ(h.fake.commands().size(), commandsRun);
    EXPECT_NE(h.model->splatState().state, SplatWorkflowState::Case::complete);
    EXPECT_FALSE(holdsFileNamed(h.workspace / "splats", trainer::splatMetadataFileName));
  }
}

// A Cancel clicked the moment a step of Run All ends, while its button is still drawn: the step's
// result reaches the UI thread first and the click, queued behind it, finds the step ended. The
// step stays done with its record, and the chain starts nothing after it.
TEST(RunChains, ACancelQueuedBehindAFinishedStepsResultKeepsTheStepAndStopsTheChain) {
  struct Case {
    const char* what;
    // Whether the chain has reached the step: its worker is queued, its result not yet back.
    std::function<bool(const NimbrelStudioModel&)> reached;
    // The step's own Cancel.
    std::function<void(NimbrelStudioModel&)> cancel;
    // The step is done and its record written, in the workspace.
    std::function<bool(const NimbrelStudioModel&, const fs::path&)> done;
  };
  const std::vector<Case> cases = {
      {"image preparation",
       [](const NimbrelStudioModel& m) { return m.isWorkspaceTaskRunning(WorkspaceTask::extraction); },
       [](NimbrelStudioModel& m) { m.cancelExtraction(); },
       [](const NimbrelStudioModel& m, const fs::path& workspace) {
         return m.extractionState().state == WorkspaceStepState::Case::valid &&
                fs::exists(workspace / records::extractedFolderName /
                           records::extractionMetadataFileName);
       }},
      {"the sparse model, the SfM task's last step",
       [](const NimbrelStudioModel& m) { return m.runningSfMStep() == SfMStepKind::sparseModel; },
       [](NimbrelStudioModel& m) { m.cancelSfMTask(); },
       [](const NimbrelStudioModel& m, const fs::path& workspace) {
         return m.sfmState().state == WorkspaceStepState::Case::valid &&
                fs::exists(workspace / "SFM" / records::sfmMetadataFileName);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChainHarness h(true);
    h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
    ModelTestAccess{*h.model}.runAllSteps();
    while (!c.reached(*h.model) && h.busy()) h.world.finishBackgroundWork();
    ASSERT_TRUE(c.reached(*h.model)) << h.model->errorMessage();

    // The worker ends and posts its result; the click comes in right behind it.
    h.runQueuedWorkOnly();
    const std::size_t commandsRun = h.fake.commands().size();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&h, &c] { c.cancel(*h.model); }, Qt::QueuedConnection);
    h.world.finishBackgroundWork();
    h.drain();

    EXPECT_TRUE(c.done(*h.model, h.workspace));
    EXPECT_FALSE(h.model->isAnyWorkspaceTaskRunning());
    EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
    EXPECT_EQ(h.fake.commands().size(), commandsRun) << "no COLMAP command after the step";
    EXPECT_NE(h.model->splatState().state, SplatWorkflowState::Case::complete);
    EXPECT_FALSE(holdsFileNamed(h.workspace / "splats", trainer::splatMetadataFileName));
  }
}

TEST(RunChains, ReconstructionRefusals) {
  FakeWorld world;
  auto model = testing::makeModel(world);
  fs::path folder = world.input("photos", InputKind::imageFolder);
  testing::openWorkspaceWithInput(*model, world, folder);
  model->runLocalReconstruction();
  EXPECT_EQ(model->errorMessage(), "Prepare images before running reconstruction.");
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::localReconstruction));
}

}  // namespace
}  // namespace nimbrel::model
