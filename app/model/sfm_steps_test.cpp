/*
 * These tests drive the studio model through its three SfM steps, feature extraction, matching and
 * the sparse model, and check the states, texts, progress, log and record files that result. Most
 * of them use a harness that starts with extraction already valid and answers COLMAP commands with
 * a fake. A request only starts a step; the queued work happens when the test drains the harness,
 * so checks placed before a drain see the step in progress and checks after it see the outcome.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/colmap/colmap_mapping.h"
#include "app/model/step_test_harness.h"
#include "app/records/record_files.h"
#include "app/records/sfm_records.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using testing::FakeWorld;
using testing::makeModel;
using testing::SfMHarness;
namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;

// No workspace has been opened here, so the refusal must come from the model itself, as an error
// text with no task started.
TEST(SfMSteps, RunningSfMWithoutPreparedImagesIsRefused) {
  FakeWorld world;
  auto model = makeModel(world);
  model->runSfM();
  EXPECT_EQ(model->errorMessage(), "Extract images before running SFM.");
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
}

// A step asked for before the one it needs has run is refused with the reason; one that may run
// starts.
TEST(SfMSteps, ARequestedStepRunsOrSaysWhatMustRunFirst) {
  FakeWorld world;
  auto model = makeModel(world);
  // The workspace has an image folder as its input, but extraction has not run. An input alone is
  // therefore not enough, even for the first step.
  openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  model->requestSfMStep(SfMStepKind::features);
  EXPECT_EQ(model->errorMessage(), "Extract images before running SFM.");
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::sfm));

  // With extraction valid in the harness, the refusal now names the nearest step that is missing,
  // feature extraction.
  SfMHarness h;
  h.model->requestSfMStep(SfMStepKind::matching);
  EXPECT_EQ(h.model->errorMessage(), "Run feature extraction before feature matching.");
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  // Clears the alert left by the refused request, so that the check for no error below speaks only
  // for the request that follows.
  h.model->dismissError();
  h.model->requestSfMStep(SfMStepKind::features);
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_FALSE(h.model->isShowingError());
  h.drain();
  EXPECT_EQ(h.model->sfmStepStates().at(SfMStepKind::features).state, Case::valid);
  // A request for one step must not carry on to the next: after the drain, features are valid and
  // matching is still to be run.
  EXPECT_NE(h.model->sfmStepStates().at(SfMStepKind::matching).state, Case::valid);
}

// The runner's reports as a step receives them: a time estimate that ran ahead of COLMAP's counts,
// the mapper's fallback restarting its window. The step's bar and the main bar only move forward
// while the step runs, and a new run of the step starts again from 0.
TEST(SfMSteps, AStepsProgressNeverFallsBackWhileItRuns) {
  // One case: after reports[i] is applied, both bars must show shown[i]. The two lists must have
  // the same length, because the loop takes its bound from reports and indexes shown with it.
  struct Sequence {
    const char* name;
    std::vector<double> reports;
    std::vector<double> shown;
  };
  // The expected values are the running maximum of the reports. In the first case 0.81 is followed
  // by 0.12 and 0.5, which leave the bar at 0.81, and 0.9 moves it again.
  const Sequence cases[] = {
      {"matching: estimate ran ahead of the first count", {0.05, 0.1, 0.81, 0.12, 0.5, 0.9},
       {0.05, 0.1, 0.81, 0.81, 0.81, 0.9}},
      {"mapping: the fallback restarts its window", {0.67, 0.68, 0.85, 0.68, 0.7, 0.9},
       {0.67, 0.68, 0.85, 0.85, 0.85, 0.9}},
      {"steady counts pass through unchanged", {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},
  };
  for (const Sequence& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    // The second pass uses the same model, whose bar had reached 0.9 in the first case. Its first
    // report of 0.05 must show as 0.05, which fails if the earlier maximum outlives the run.
    for (int run = 0; run < 2; ++run) {
      // A step's start: running at 0.
      ModelTestAccess{*model}.setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::running(), 0, "Preparing");
      for (std::size_t i = 0; i < c.reports.size(); ++i) {
        ModelTestAccess{*model}.applySfMStepProgress(SfMStepKind::matching, c.reports[i], "m", 0);
        EXPECT_DOUBLE_EQ(model->sfmStepProgress().at(SfMStepKind::matching), c.shown[i]) << c.name;
        EXPECT_DOUBLE_EQ(model->progress(), c.shown[i]) << c.name;
      }
      // Ending the step as cancelled puts its bar back to 0.
      ModelTestAccess{*model}.markSfMStepCancelled(SfMStepKind::matching);
      EXPECT_EQ(model->sfmStepProgress().at(SfMStepKind::matching), 0.0);
    }
  }
}

TEST(SfMSteps, AFullRunWritesTheThreeRecordsAndLogsEachStep) {
  SfMHarness h;
  ASSERT_EQ(h.model->extractionState().state, Case::valid);
  h.model->runSfM();
  EXPECT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  // The call returns with the first step already running and the later ones waiting, so their
  // texts can be checked before anything is drained.
  EXPECT_EQ(h.model->runningSfMStep(), std::optional(SfMStepKind::features));
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::features), "Preparing Feature Extraction");
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::matching), "Run feature extraction first");
  h.drain();

  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  for (SfMStepKind step : records::allSfMStepKinds) {
    EXPECT_EQ(h.model->sfmStepStates().at(step).state, Case::valid);
  }
  EXPECT_EQ(h.model->sfmState().state, Case::valid);
  const fs::path sfm = h.workspace / "SFM";
  EXPECT_TRUE(fs::exists(sfm / records::sfmFeatureMetadataFileName));
  EXPECT_TRUE(fs::exists(sfm / records::sfmMatchingMetadataFileName));
  // Asserted rather than expected, because the next check reads this record from disk.
  ASSERT_TRUE(fs::exists(sfm / records::sfmMetadataFileName));
  EXPECT_EQ(records::readSFMMetadata(sfm).extractionFingerprint,
            h.model->extractionMetadata()->settingsFingerprint);
  const std::string& log = h.model->operationLog();
  EXPECT_NE(log.find("COLMAP feature extraction completed.\n"), std::string::npos);
  EXPECT_NE(log.find("COLMAP feature matching completed.\n"), std::string::npos);
  EXPECT_NE(log.find("COLMAP sparse model completed.\n"), std::string::npos);
  EXPECT_TRUE(h.model->sfmElapsedSeconds());
  EXPECT_FALSE(h.model->runningSfMStep());
  // Holds on sleep are counted, so 0 means that those taken for the run have been given back by
  // its end.
  EXPECT_EQ(h.world.sleepHolds, 0);

  // Everything valid: nothing to run, nothing shown.
  h.model->runSfM();
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_FALSE(h.model->isShowingError());

  // The sparse model alone keeps the earlier records and the log.
  h.model->requestSfMStep(SfMStepKind::sparseModel);
  // Checked before the drain: the sparse model's own record is gone as soon as its step starts, so
  // an interrupted run cannot leave the old one standing as valid.
  EXPECT_TRUE(fs::exists(sfm / records::sfmFeatureMetadataFileName));
  EXPECT_FALSE(fs::exists(sfm / records::sfmMetadataFileName));
  EXPECT_NE(h.model->operationLog().find("COLMAP feature extraction completed."), std::string::npos);
  h.drain();
  EXPECT_EQ(h.model->sfmState().state, Case::valid);
}

// The global mapper places every image and triangulates nothing: the step's text names the
// incremental fallback while it runs (its bar going on from where global mapping's share ends)
// and after it, also once the workspace's records are read again; not "Running" and a plain
// completion.
TEST(SfMSteps, TheSparseModelsTextNamesTheIncrementalFallbackWhileItRunsAndAfter) {
  SfMHarness h;
  // Makes the fake global mapper produce a model without points, the condition that brings in the
  // incremental mapper.
  h.fake.set("nopoints-global_mapper");
  std::vector<std::pair<std::string, double>> running;
  QObject::connect(h.model.get(), &NimbrelStudioModel::stateChanged, [&h, &running] {
    if (h.model->runningSfMStep() != SfMStepKind::sparseModel) return;
    const auto& texts = h.model->sfmStepStatusMessages();
    const auto text = texts.find(SfMStepKind::sparseModel);
    if (text == texts.end()) return;
    // Skips a notification whose text repeats the last one, so each entry holds the bar's value at
    // the moment its text first appeared.
    if (!running.empty() && running.back().first == text->second) return;
    running.emplace_back(text->second, h.model->sfmStepProgress().at(SfMStepKind::sparseModel));
  });
  h.completeSfM();
  ASSERT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_EQ(h.fake.commands().back(), "model_converter");
  EXPECT_TRUE(h.ran("global_mapper") && h.ran("mapper"));

  const std::string fallback =
      "Global mapper made no 3D points; incremental mapper reconstructing sparse model";
  const auto during = std::find_if(running.begin(), running.end(),
                                   [&](const auto& entry) { return entry.first == fallback; });
  ASSERT_NE(during, running.end());
  // The new text and the fallback's starting value must reach listeners in the same notification;
  // a text sent ahead of its progress would be recorded with a lower value.
  EXPECT_DOUBLE_EQ(during->second, colmap::fallbackMappingStart);
  // Before it, the bar stayed within global mapping's share, from near zero.
  for (auto entry = running.begin(); entry != during; ++entry) {
    EXPECT_LT(entry->second, colmap::fallbackMappingStart) << entry->first;
  }
  ASSERT_FALSE(running.empty());
  EXPECT_LT(running.front().second, 0.05) << running.front().first;

  const std::string after =
      "COLMAP's global mapper registered 3 images but made no 3D points, so Nimbrel Studio made "
      "the model with the incremental mapper.";
  EXPECT_EQ(h.model->sfmStepStates().at(SfMStepKind::sparseModel).state, Case::valid);
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), after);
  // Rebuilds the step states from the workspace, so the fallback text has to survive without the
  // run that first set it.
  ModelTestAccess{*h.model}.refreshWorkspaceState();
  h.drain();
  EXPECT_EQ(h.model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), after);

  // A global model with points: the plain completion.
  SfMHarness global;
  global.completeSfM();
  EXPECT_FALSE(global.ran("mapper"));
  EXPECT_EQ(global.model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), "Sparse model complete");
}

TEST(SfMSteps, AFailedStepShowsItsErrorAndStopsTheQueue) {
  SfMHarness h;
  h.fake.set("fail-feature_extractor");
  h.model->runSfM();
  h.drain();
  EXPECT_TRUE(h.model->isShowingError());
  EXPECT_EQ(h.model->statusMessage(), "Ready");
  // Either matcher could be the one chosen, so both must be absent to show that the queue stopped
  // at the failed step.
  EXPECT_FALSE(h.ran("exhaustive_matcher") || h.ran("sequential_matcher"));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_NE(h.model->sfmState().state, Case::valid);
}

TEST(SfMSteps, CancellingEndsTheStepAsCancelledWithoutAnAlert) {
  SfMHarness h;
  h.model->runSfM();
  // The cancel comes before any drain, so the extractor's command must never be launched, as the
  // check on it below confirms.
  h.model->cancelSfMTask();
  h.drain();
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_EQ(h.model->statusMessage(), "Cancelled");
  EXPECT_EQ(h.model->progress(), 0.0);
  EXPECT_FALSE(h.ran("feature_extractor"));
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
}

TEST(SfMSteps, TheSparseRecordUsesTheExtractionTakenWhenTheStepStarted) {
  SfMHarness h;
  // A copy taken up front, since the loaded metadata it comes from is cleared before the
  // comparison.
  const std::string fingerprint = h.model->extractionMetadata()->settingsFingerprint;
  h.model->runSfM();
  // Stops with the sparse model as the running step, so the metadata is cleared after that step
  // has started and before its record is written.
  h.runUntil(SfMStepKind::sparseModel);
  ASSERT_EQ(h.model->runningSfMStep(), std::optional(SfMStepKind::sparseModel));
  // A reaction of the workspace clears the loaded record while COLMAP works.
  ModelTestAccess{*h.model}.setExtractionMetadata(std::nullopt);
  h.world.finishBackgroundWork();
  ASSERT_TRUE(fs::exists(h.workspace / "SFM" / records::sfmMetadataFileName));
  EXPECT_EQ(records::readSFMMetadata(h.workspace / "SFM").extractionFingerprint, fingerprint);
}

TEST(SfMSteps, OutputOfATaskThatEndedIsDropped) {
  SfMHarness h;
  h.model->runSfM();
  h.drain();
  ASSERT_TRUE(h.lastLogHandler);
  // Copied by value: a reference to the model's log would change along with it and the final
  // comparison could not fail.
  const std::string log = h.model->operationLog();
  h.lastLogHandler("late output\n");
  // Moves the timers on, so that output held back for a delayed update would have reached the log
  // before it is compared.
  h.world.advanceTimers(1000);
  EXPECT_EQ(h.model->operationLog(), log);
}

}  // namespace
}  // namespace nimbrel::model
