/*
 * Drives the preparation step from start to outcome: its refusals, a successful run, cancels,
 * failures, the time estimate, and runs that were replaced or outlived their model. Starting a run
 * changes the model's state at once and queues the work, so a test can look at the running state
 * first and then let the fake world run the work and deliver the result. Some tests split those
 * two halves to place a cancel between them. The fake preparation can be swapped to record the
 * request, throw, or send chosen progress reports.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/model/model_test_support.h"
#include "app/records/extraction_records.h"
#include "app/records/record_files.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using testing::FakeWorld;
using testing::makeModel;
using testing::openWorkspaceWithInput;
namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;

TEST(ExtractionStep, RefusalsChangeNothingButTheAlert) {
  FakeWorld world;
  auto model = makeModel(world);
  // Neither an input nor a workspace is set, which is the first thing a start checks. The refusals
  // return before any step state is touched or a task begins.
  model->startExtraction();
  EXPECT_EQ(model->errorMessage(), "Choose an input and output workspace.");
  EXPECT_TRUE(model->isShowingError());

  fs::path odd = world.input("notes.txt", InputKind::unsupported, false, false);
  // The alert for an unsupported input is the analysis's own message, so the text set here must
  // come back word for word.
  world.analyses[odd.string()].message = "notes.txt is not a supported input.";
  fs::path workspace = openWorkspaceWithInput(*model, world, odd);
  ModelTestAccess{*model}.setIsShowingError(false);
  model->startExtraction();
  EXPECT_EQ(model->errorMessage(), "notes.txt is not a supported input.");
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));

  // The Extracted folder itself or anything in it is refused; a sibling named like it is not.
  for (const char* name : {"Extracted", "Extracted/frames"}) {
    // A run recreates the Extracted folder before it reads the input, so an input in there would
    // be deleted before it could be prepared.
    fs::path inside = workspace / name;
    fs::create_directories(inside);
    // The analysis calls the folder supported, so the earlier check lets it through and only the
    // check on its location can refuse it.
    world.analyses[inside.string()] = {InputKind::imageFolder, false, true, "ok"};
    model->chooseInput(inside);
    world.finishBackgroundWork();
    ModelTestAccess{*model}.setIsShowingError(false);
    model->startExtraction();
    EXPECT_EQ(model->errorMessage(),
              "Choose an output workspace that does not contain the selected input inside Extracted.")
        << name;
    EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction)) << name;
  }
  fs::path sibling = workspace.parent_path() / "Extracted2";
  fs::create_directories(sibling);
  world.analyses[sibling.string()] = {InputKind::imageFolder, false, true, "ok"};
  model->chooseInput(sibling);
  world.finishBackgroundWork();
  // The alert of the last refusal is still up. Without this reset the check that no alert shows
  // would fail whatever the start did.
  ModelTestAccess{*model}.setIsShowingError(false);
  model->startExtraction();
  EXPECT_FALSE(model->isShowingError());
  // The queued work has not been run, so the task still counts as running here.
  EXPECT_TRUE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));
}

TEST(ExtractionStep, ASuccessfulRunInvalidatesLaterStepsAndLeavesAValidRecord) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path pano = world.input("pano.mp4", InputKind::sphericalVideo, true);
  fs::path workspace = openWorkspaceWithInput(*model, world, pano);
  // Switched on so that the false expected in the request comes from the input being spherical and
  // not from the setting.
  model->setWorkspaceSetting(&WorkspaceSettings::maskBackgroundInFlatInput, true);
  // Puts a finished later step in place, so that its return to idle shows the start's
  // invalidation.
  ModelTestAccess{*model}.setSplatState(SplatWorkflowState::complete());
  fs::create_directories(workspace / "Extracted");
  // A leftover of an earlier run. It must be gone afterwards, since the worker recreates the
  // folder before it prepares anything.
  base::testing::writeText(workspace / "Extracted" / "stale.jpg", "old");

  std::optional<inputprep::InputPreparationRequest> seen;
  // The standard preparation is copied before it is replaced. Calling it through the world inside
  // the lambda would make the lambda call itself.
  auto standard = world.preparation;
  world.preparation = [&](const auto& request, const auto& progress, const auto& cancel) {
    seen = request;
    return standard(request, progress, cancel);
  };
  model->startExtraction();
  // These checks run before the worker does, so they see what the start itself set. The later
  // steps' messages are back to naming what has to be done first.
  EXPECT_EQ(model->extractionState().state, Case::running);
  EXPECT_EQ(model->extractionStatusMessage(), "Preparing Extracted");
  EXPECT_EQ(model->splatState().state, SplatWorkflowState::Case::idle);
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::features), "Extract images first");
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::matching), "Run feature extraction first");
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), "Run feature matching first");
  EXPECT_TRUE(model->isMemoryMonitorRunning(MemoryMonitor::extraction));
  // One hold on sleep is taken while the task runs, and the count must be back at 0 once it has
  // ended.
  EXPECT_EQ(world.sleepHolds, 1);

  world.finishBackgroundWork();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->maskBackgroundInFlatInput);  // 360 input: no flat background masks
  EXPECT_EQ(seen->outputFolder, workspace / "Extracted");
  EXPECT_FALSE(fs::exists(workspace / "Extracted" / "stale.jpg"));
  // The finish refreshes the workspace state from disk, so a valid state here also depends on the
  // worker having written its record before it posted the result.
  EXPECT_EQ(model->extractionState().state, Case::valid);
  EXPECT_EQ(model->extractionStatusMessage(), "Extracted ready");
  EXPECT_EQ(model->extractionProgress(), 1.0);
  ASSERT_TRUE(model->extractionMetadata());
  // Compares the record read back from disk with the one the model holds.
  EXPECT_EQ(records::readExtractionMetadata(workspace / "Extracted").settingsFingerprint,
            model->extractionMetadata()->settingsFingerprint);
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::extraction));
  EXPECT_EQ(world.sleepHolds, 0);
  EXPECT_FALSE(model->isShowingError());
}

TEST(ExtractionStep, CancelShowsCancelledWithoutAnAlertAndFailureShowsTheError) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path folder = world.input("photos", InputKind::imageFolder);
  openWorkspaceWithInput(*model, world, folder);

  model->startExtraction();
  // The cancel comes before the worker has started, so the preparation is handed a token that is
  // already cancelled.
  model->cancelExtraction();
  world.finishBackgroundWork();
  EXPECT_EQ(model->extractionStatusMessage(), "Cancelled");
  EXPECT_EQ(model->extractionProgress(), 0.0);
  EXPECT_EQ(model->extractionState().state, Case::missing);
  EXPECT_FALSE(model->isShowingError());
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::extraction));

  // A failure that follows a cancel is still a cancel.
  world.preparation = [](const auto&, const auto&, const auto& cancel) -> records::PreparedInput {
    // Both branches throw an ordinary error and not the cancellation type. The worker therefore
    // has to ask the run itself whether it was cancelled, and the text "interrupted read" must not
    // reach an alert.
    if (cancel.isCancelled()) throw std::runtime_error("interrupted read");
    throw std::runtime_error("The video could not be read.");
  };
  model->startExtraction();
  model->cancelExtraction();
  world.finishBackgroundWork();
  EXPECT_EQ(model->extractionStatusMessage(), "Cancelled");
  EXPECT_FALSE(model->isShowingError());

  // The same preparation without a cancel. Each start begins a new task with its own token, so the
  // cancel of the previous run does not carry over and the second error is thrown.
  model->startExtraction();
  world.finishBackgroundWork();
  // The section says what went wrong, not "Ready", once the alert is closed.
  EXPECT_EQ(model->extractionStatusMessage(), "The video could not be read.");
  EXPECT_EQ(model->extractionState(), WorkspaceStepState::failed("The video could not be read."));
  EXPECT_EQ(model->errorMessage(), "The video could not be read.");
  EXPECT_TRUE(model->isShowingError());
}

// A preparation that pays no heed to its cancel runs to its end, its images made. A cancel taken
// before the worker's own last look at it, or after that look while the result waits for the UI
// thread (there the finish is what sees it), ends the run as cancelled with nothing recorded.
TEST(ExtractionStep, APreparationThatEndsAfterTheCancelRecordsNothing) {
  const struct {
    const char* what;
    bool afterTheWorkersLastLook;
  } cases[] = {{"before the worker's last look", false}, {"while the result is on its way", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    auto model = makeModel(world);
    fs::path folder = world.input("photos", InputKind::imageFolder);
    fs::path workspace = openWorkspaceWithInput(*model, world, folder);
    auto standard = world.preparation;
    // The run's own token is ignored and a fresh one, which nothing cancels, is passed on. The
    // preparation therefore makes its images even though the run was cancelled.
    world.preparation = [&](const auto& request, const auto& progress, const auto&) {
      return standard(request, progress, tasks::CancelToken());
    };
    model->startExtraction();
    if (c.afterTheWorkersLastLook) {
      // The worker runs to its end, but its result still waits in the event queue. The cancel
      // falls into that gap, before processing the events delivers the result.
      world.runBackgroundWorkOnly();
      model->cancelExtraction();
      QCoreApplication::processEvents();
    } else {
      model->cancelExtraction();
      world.finishBackgroundWork();
    }
    // The image shows that the preparation really ran to its end, so the case is not just an early
    // stop.
    EXPECT_TRUE(fs::exists(workspace / "Extracted" / "images" / "a.jpg"));
    EXPECT_EQ(model->extractionStatusMessage(), "Cancelled");
    EXPECT_EQ(model->extractionState().state, Case::missing);
    EXPECT_FALSE(model->extractionMetadata());
    EXPECT_FALSE(fs::exists(workspace / "Extracted" / records::extractionMetadataFileName));
    EXPECT_FALSE(model->isShowingError());
  }
}

TEST(ExtractionStep, RemainingTimeEstimate) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path folder = world.input("photos", InputKind::imageFolder);
  openWorkspaceWithInput(*model, world, folder);
  struct Report {
    std::int64_t atMs;
    double fraction;
    std::optional<double> expected;
  };
  // The estimate is elapsed * (1 - done) / done, shown from 2 s and 2 percent on. At 10 s and a
  // quarter done that is 10 * 0.75 / 0.25 = 30 s. A fraction of 1 is held to 0.999, which leaves
  // about 0.01 s and not zero. The times count from the start of the run, not from the previous
  // report.
  const Report reports[] = {
      {1000, 0.5, std::nullopt},       // the first two seconds show none
      {3000, 0.01, std::nullopt},      // too little done to tell
      {10000, 0.25, 30.0},
      {10000, 1.0, 10.0 * 0.001 / 0.999},
  };
  std::vector<std::optional<double>> estimates;
  auto standard = world.preparation;
  world.preparation = [&](const auto& request, const auto& progress, const auto& cancel) {
    // The clock has not moved since the run was started, so this equals the run's own start time
    // and each report's elapsed time is exactly its atMs.
    std::int64_t start = world.clockMs;
    for (const Report& report : reports) {
      world.clockMs = start + report.atMs;
      progress("Preparing", report.fraction);
      // Read straight after the report, so the test needs the report to have reached the model by
      // the time the progress call returns.
      estimates.push_back(model->extractionEstimatedRemainingSeconds());
    }
    // The standard preparation gets a handler that does nothing, so its own reports cannot disturb
    // the estimate.
    return standard(request, [](const std::string&, double) {}, cancel);
  };
  model->startExtraction();
  world.finishBackgroundWork();
  ASSERT_EQ(estimates.size(), std::size(reports));
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    // Has to stop the test on a mismatch, because the comparison below reads the expected value
    // without checking that it is there.
    ASSERT_EQ(estimates[i].has_value(), reports[i].expected.has_value()) << i;
    if (estimates[i]) {
      EXPECT_NEAR(*estimates[i], *reports[i].expected, 1e-9) << i;
    }
  }
  // The estimate is cleared when the run ends, although the last report had left one.
  EXPECT_FALSE(model->extractionEstimatedRemainingSeconds());
}

TEST(ExtractionStep, AReplacedRunsReportsAndResultAreDropped) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path folder = world.input("photos", InputKind::imageFolder);
  openWorkspaceWithInput(*model, world, folder);
  model->startExtraction();
  // The handle has to be taken before the second start, which puts its own in the same place.
  // Reports and results are matched to the current run by comparing these handles.
  TaskHandlePointer first = ModelTestAccess{*model}.taskHandle(WorkspaceTask::extraction);
  model->startExtraction();
  // The first run reports and fails after the second began: the second's state stays.
  ModelTestAccess{*model}.handleExtractionProgress(first, 0.9, "old");
  EXPECT_EQ(model->extractionStatusMessage(), "Preparing Extracted");
  world.preparation = [](const auto&, const auto&, const auto&) -> records::PreparedInput {
    throw std::runtime_error("old run failed");
  };
  // Runs only the first run's work and leaves the second's queued, so the second is still running
  // when its state is checked.
  world.finishBackgroundWorkAt(0);
  EXPECT_EQ(model->extractionState().state, Case::running);
  EXPECT_FALSE(model->isShowingError());
}

TEST(ExtractionStep, AResultArrivingAfterTheModelWentIsDropped) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path folder = world.input("photos", InputKind::imageFolder);
  openWorkspaceWithInput(*model, world, folder);
  model->startExtraction();
  // The model goes while its work is still queued. The worker has its own copies of the request,
  // the preparation and the mailbox, and the mailbox drops the result once the model is gone.
  model.reset();
  world.finishBackgroundWork();
  // No finish runs for this task, so the hold on sleep must have been given up without one.
  EXPECT_EQ(world.sleepHolds, 0);
}

}  // namespace
}  // namespace nimbrel::model
