/*
 * Checks how a training run takes its settings, turns trainer reports into shown progress, and
 * ends in success, cancellation or failure. The simpler tests call a model in a fake world
 * directly, with no run going on. The others first produce an SfM result through a harness and
 * then start a run with a fake trainer. Its work waits in a background queue until the test drains
 * it, so a test can look at the model, change settings or send requests between start and
 * training.
 */
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/number_text.h"
#include "app/records/record_files.h"
#include "app/model/step_test_harness.h"
#include "app/trainer-runner/splat_metadata.h"
#include "app/trainer-runner/trainer_output.h"

namespace nimbrel::model {
namespace {

using testing::FakeWorld;
using testing::makeModel;
using testing::SfMHarness;
using trainer::SplatConversionPhase;
using trainer::SplatConversionProgress;
namespace fs = std::filesystem;

TEST(SplatStep, TheRunsSettingsAreClampedFromTheModelsSettings) {
  FakeWorld world;
  auto model = makeModel(world);
  // Pairs of the value set and the value the trainer gets: one below the range, both of its ends,
  // and one above.
  const std::pair<std::int64_t, std::int64_t> steps[] = {
      {500, 1000}, {1000, 1000}, {30000, 30000}, {45000, 30000}};
  for (auto [setting, expected] : steps) {
    model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, setting);
    EXPECT_EQ(model->currentSplatConversionConfig().totalIterations, expected) << setting;
  }
  // Both values lie outside the range, so each must come back as the nearer limit: 10 as 50000 and
  // 60000000 as 50000000.
  const std::pair<std::int64_t, std::int64_t> splats[] = {{10, 50000}, {60000000, 50000000}};
  for (auto [setting, expected] : splats) {
    model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, setting);
    EXPECT_EQ(model->currentSplatConversionConfig().maxSplats, expected) << setting;
  }
  struct Resolution {
    bool superUser;
    trainer::OrvaneImageResolutionLimit limit;
    std::int64_t expected;
  };
  // The first row is the one that matters most: the high limit is chosen but super user mode is
  // off, so 1920 must win. The last shows that the mode alone does not lift the limit.
  const Resolution resolutions[] = {
      {false, trainer::OrvaneImageResolutionLimit::max, 1920},
      {true, trainer::OrvaneImageResolutionLimit::max, 4294967295LL},
      {true, trainer::OrvaneImageResolutionLimit::standard1920, 1920}};
  for (const Resolution& r : resolutions) {
    model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, r.superUser);
    model->setWorkspaceSetting(&WorkspaceSettings::orvaneImageResolutionLimit, r.limit);
    EXPECT_EQ(model->currentSplatConversionConfig().maxImageResolution, r.expected);
  }
  trainer::SplatConversionConfig config = model->currentSplatConversionConfig();
  EXPECT_EQ(config.exportName, "model.ply");
  EXPECT_TRUE(config.alignToFirstImage);
  EXPECT_EQ(config.lodLevels, 0);
}

TEST(SplatStep, StartingWithoutAValidSfMResultIsRefused) {
  FakeWorld world;
  auto model = makeModel(world);
  // Set by hand so that the refusal has something to spoil: a start that cleared the state before
  // its check would no longer read complete below.
  ModelTestAccess{*model}.setSplatState(SplatWorkflowState::complete());
  ModelTestAccess{*model}.startSplatConversion();
  EXPECT_EQ(model->errorMessage(),
            "Export a sparse model or choose a COLMAP folder with sparse data and images before "
            "converting to splats.");
  EXPECT_EQ(model->splatState().state, SplatWorkflowState::Case::complete);
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  // Nothing in flight: stop-and-export changes nothing.
  model->stopAndExportSplats();
  EXPECT_FALSE(model->isStopAndExportRequested());
}

// The reports go straight to the handler without a run. The model keeps its state from one report
// to the next, so the order of these calls is part of the test.
TEST(SplatStep, ProgressReports) {
  FakeWorld world;
  auto model = makeModel(world);
  // Message and fraction are the same in every report, so the differences seen below come from
  // phase, step, time and count.
  auto report = [](SplatConversionPhase phase, std::int64_t iteration, double elapsed,
                   std::int64_t splats = 0) {
    SplatConversionProgress p;
    p.phase = phase;
    p.iteration = iteration;
    p.elapsedSeconds = elapsed;
    p.splatCount = splats;
    p.message = "runner says";
    p.fraction = 0.5;
    return p;
  };
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::loading, 0, 0, 500), 20000);
  EXPECT_FALSE(model->splatLiveCount());  // a loading report's count is not the splats'
  // The step lies past the total of 20000 and is cut to it, while the count of 700 is taken as it
  // is.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 25000, 1, 700), 20000);
  EXPECT_EQ(model->splatCurrentIteration(), 20000);
  EXPECT_EQ(model->splatLiveCount(), std::optional<std::int64_t>(700));
  // A report at step 0 must not pull the shown step back, so it still reads 20000.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 0, 1), 20000);
  EXPECT_EQ(model->splatCurrentIteration(), 20000);

  // 10 s for 100 steps is 0.1 s a step, and 1000 steps are left, hence 100 s.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 100, 10), 1100);
  EXPECT_EQ(model->splatEstimatedRemainingSeconds(), std::optional<double>(100.0));
  // Nine steps are one too few for an estimate, however long they took, and the earlier 100 s must
  // go rather than stay on show.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 9, 100), 1100);
  EXPECT_FALSE(model->splatEstimatedRemainingSeconds());
  // Brings the estimate back first; otherwise the next check would pass on a value that was
  // already empty.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 100, 10), 1100);
  // At the last step nothing remains, so the estimate is cleared rather than shown as 0.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 1100, 20), 1100);
  EXPECT_FALSE(model->splatEstimatedRemainingSeconds());
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::training, 100, 10), 1100);
  // Outside training and refining there is no estimate, whatever the step and time say.
  ModelTestAccess{*model}.handleSplatConversionProgress(report(SplatConversionPhase::exporting, 1100, 20), 1100);
  EXPECT_FALSE(model->splatEstimatedRemainingSeconds());
  // No stop was requested, so the trainer's own message is shown.
  EXPECT_EQ(model->conversionStatusMessage(), "runner says");
}

// The trainer's lines as the runner reads them, through to the bar: the bar never falls back and
// shows step / total from the first step on.
TEST(SplatStep, TheBarNeverFallsBackAndFollowsTheSteps) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::vector<std::string> lines;
    double finalFraction;  // the bar after the last line
  };
  // The first case ends at 2832 / 10000 = 0.2832. In the second, step 999 of 1000 would be 0.999,
  // but the bar stops at 0.99 and the export and closing lines do not lift it. In the third, step
  // 800 gives 0.8 and the refinement pass's step 100, only 0.1, must not lower it.
  const Case cases[] = {
      {"initialising then step 0 and early steps", 10000,
       {"Loading dataset", "Loaded dataset", "Initialized 5000 splats, SH degree 3",
        "Iter 0: loss 0.5, visible 1, splats 5000, elapsed 0s",
        "Iter 300: loss 0.4, visible 1, splats 5000, elapsed 3s",
        "Iter 2832: loss 0.3, visible 1, splats 6000, elapsed 30s"},
       0.2832},
      {"steps to the end", 1000,
       {"Initialized 5000 splats, SH degree 3", "Iter 10: loss 0.5, visible 1, splats 5000, elapsed 1s",
        "Iter 500: loss 0.4, visible 1, splats 5000, elapsed 3s",
        "Iter 999: loss 0.3, visible 1, splats 6000, elapsed 5s", "Exported \"/tmp/m.ply\"",
        "Done training"},
       0.99},
      {"a refinement pass reports lower steps", 1000,
       {"Iter 800: loss 0.5, visible 1, splats 5000, elapsed 1s",
        "Iter 100 (LOD 1/2): loss 0.4, visible 1, splats 5000, elapsed 3s"},
       0.8},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    // Each case gets its own model and line reader, so no bar or step carries over from the case
    // before.
    trainer::TrainerOutput output(c.total, 1);
    double before = model->conversionProgress();
    for (const std::string& line : c.lines) {
      output.handleLine(line, [&](const SplatConversionProgress& p) {
        ModelTestAccess{*model}.handleSplatConversionProgress(p, c.total);
      });
      // Compared after every line, so a fall is reported with the line that caused it; a line that
      // changes nothing passes as equal.
      EXPECT_GE(model->conversionProgress(), before) << c.name << ": " << line;
      before = model->conversionProgress();
    }
    EXPECT_DOUBLE_EQ(model->conversionProgress(), c.finalFraction) << c.name;
  }
}

// A whole run of the fake trainer, which prints the trainer's own lines: at every report the bar
// reads 0 while the run loads and initialises (the window shows that phase without a measure),
// then exactly step / total, and full once the result is in.
TEST(SplatStep, TheBarFollowsTheTrainersStepsFromTheFirstReport) {
  SfMHarness h;
  h.completeSfM();
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  struct Seen {
    std::optional<SplatConversionPhase> phase;
    std::int64_t iteration;
    double bar;
  };
  std::vector<Seen> seen;
  ModelTestAccess{*h.model}.startSplatConversion();
  // Each report is one transaction that sets the total, so the report is whole when it changes;
  // the start's own change is heard before this listener.
  QObject::connect(h.model.get(), &NimbrelStudioModel::splatTotalIterationsChanged, [&] {
    // Keeps changes of the total that come after the run has ended out of the list.
    if (h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion)) {
      seen.push_back({h.model->splatConversionPhase(), h.model->splatCurrentIteration(),
                      h.model->conversionProgress()});
    }
  });
  h.drain();
  ASSERT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete) << h.model->errorMessage();
  int startReports = 0;
  int stepReports = 0;
  for (const Seen& s : seen) {
    // These phases do not follow the step count, so they belong to neither tally.
    if (s.phase == SplatConversionPhase::exporting || s.phase == SplatConversionPhase::complete) continue;
    if (!s.phase || s.phase == SplatConversionPhase::loading ||
        s.phase == SplatConversionPhase::initializing || s.iteration == 0) {
      EXPECT_EQ(s.bar, 0.0) << "start phase";
      ++startReports;
    } else {
      // The bar is held at 0.99 until the result is in: step 500 of 1000 reads 0.5, but step 995
      // reads 0.99, not 0.995.
      EXPECT_DOUBLE_EQ(s.bar, std::min(static_cast<double>(s.iteration) / 1000.0, 0.99))
          << "step " << s.iteration;
      ++stepReports;
    }
  }
  EXPECT_EQ(startReports, 3);  // loading, loaded, initialised
  // 1000 steps at one report every 5 make about 200, so the bound leaves ample room and still
  // catches a run whose reports were mostly lost.
  EXPECT_GE(stepReports, 100);  // a report every 5 steps
  EXPECT_EQ(h.model->conversionProgress(), 1.0);
}

// Each step's time stays with its result: after Run All's final refresh, after any refresh, and
// in a model that opens the workspace again; the step records themselves are not touched.
TEST(SplatStep, EachStepsTimeIsKeptWithItsResultAndShownOnReopening) {
  SfMHarness h;
  // Every piece of work takes 1.5 s of the fake clock.
  auto run = [&h] {
    // Finished work may queue more, so this loops until the queue is empty. The clock moves before
    // each piece finishes, which puts the time inside the step being measured.
    while (!h.world.background.empty()) {
      h.world.advanceTimers(1500);
      h.world.finishBackgroundWork();
    }
  };
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  h.model->startExtraction();
  run();
  // Each step builds on the one before, so the test stops here if the extraction did not become
  // valid.
  ASSERT_EQ(h.model->extractionState().state, WorkspaceStepState::Case::valid);
  h.model->runSfM();
  run();
  ModelTestAccess{*h.model}.startSplatConversion();
  EXPECT_EQ(h.model->splatElapsedSeconds(), std::optional<double>(0.0));  // counting from the start
  run();
  ASSERT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete) << h.model->errorMessage();

  // Gathers the five times so that they compare as one value; being optional, a lost time differs
  // from a time of zero.
  struct Times {
    std::optional<double> extraction, features, matching, sparse, training;
    bool operator==(const Times&) const = default;
  };
  auto times = [](const NimbrelStudioModel& m) {
    return Times{m.extractionElapsedSeconds(), m.sfmStepElapsedSeconds().at(SfMStepKind::features),
                 m.sfmStepElapsedSeconds().at(SfMStepKind::matching),
                 m.sfmStepElapsedSeconds().at(SfMStepKind::sparseModel), m.splatElapsedSeconds()};
  };
  const Times after = times(*h.model);
  for (const std::optional<double>& t : {after.extraction, after.features, after.matching, after.sparse, after.training}) {
    ASSERT_TRUE(t.has_value());
    // A lower bound, since a step made of several pieces of work takes a multiple of 1.5 s.
    EXPECT_GE(*t, 1.5);
  }
  ModelTestAccess{*h.model}.refreshWorkspaceState();
  EXPECT_EQ(times(*h.model), after);

  // This model has run nothing itself, so its times can only come from what the first one left
  // behind in the workspace.
  NimbrelStudioModel reopened(NimbrelStudioConfiguration{}, h.services());
  ASSERT_TRUE(reopened.openWorkspace(h.workspace));
  h.drain();
  ASSERT_EQ(reopened.splatState().state, SplatWorkflowState::Case::complete);
  EXPECT_EQ(times(reopened), after);
  // The records carry no time: their fingerprints and older readers see what they always saw.
  for (const char* record : {records::sfmFeatureMetadataFileName, records::sfmMatchingMetadataFileName,
                             records::sfmMetadataFileName}) {
    // Searches the raw text rather than parsed fields, so a time under any key containing the word
    // would be found, however deeply it is nested.
    std::ifstream in(h.workspace / "SFM" / record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("seconds"), std::string::npos) << record;
  }

  // A new preparation's record has no time of its own until its run ends.
  h.model->startExtraction();
  // Starting the first step again takes away the times of the later steps too, not just its own.
  EXPECT_FALSE(h.model->extractionElapsedSeconds());
  EXPECT_FALSE(h.model->sfmStepElapsedSeconds().at(SfMStepKind::features));
  EXPECT_FALSE(h.model->splatElapsedSeconds());
  // Lets the extraction just started finish, so that no work is left in the queue when the harness
  // goes.
  run();
}

// The trainer reports every few steps, seconds apart on a CPU: between its reports the run's
// elapsed time moves on every second, and stops with the run.
TEST(SplatStep, TheElapsedTimeTicksEverySecondBetweenTheTrainersReports) {
  SfMHarness h;
  h.completeSfM();
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  ModelTestAccess{*h.model}.startSplatConversion();
  ASSERT_TRUE(h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  ASSERT_FALSE(h.world.background.empty()) << "the run waits, so no report comes";
  // The advances add up while the shown time moves in whole seconds: 999 ms reads 0, 1000 reads 1,
  // 2000 reads 2, 2500 still reads 2, and 6000 reads 6, so one long advance must catch up on every
  // second it covers.
  const struct {
    std::int64_t advanceMs;
    double elapsed;
  } ticks[] = {{999, 0.0}, {1, 1.0}, {1000, 2.0}, {500, 2.0}, {3500, 6.0}};
  for (const auto& t : ticks) {
    h.world.advanceTimers(t.advanceMs);
    EXPECT_EQ(h.model->splatElapsedSeconds(), std::optional<double>(t.elapsed)) << h.world.clockMs;
  }
  h.drain();
  ASSERT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete) << h.model->errorMessage();
  // Read after the run has ended, then compared once 5 more seconds have passed: a timer that
  // outlived the run would have moved it on.
  const std::optional<double> took = h.model->splatElapsedSeconds();
  h.world.advanceTimers(5000);
  EXPECT_EQ(h.model->splatElapsedSeconds(), took) << "the run has ended";
}

TEST(SplatStep, ARunTrainsPublishesItsFilesAndRecordsItsOwnSettings) {
  SfMHarness h;
  h.completeSfM();
  ASSERT_EQ(h.model->sfmState().state, WorkspaceStepState::Case::valid);
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 100000);
  ModelTestAccess{*h.model}.startSplatConversion();
  // The start itself sets the running state and the total; no background work has been done yet.
  EXPECT_EQ(h.model->splatState().state, SplatWorkflowState::Case::running);
  EXPECT_EQ(h.model->splatTotalIterations(), 1000);
  // One hold on the machine's sleep for the length of the run; the last check expects it to be
  // released.
  EXPECT_EQ(h.world.sleepHolds, 1);
  // Settings changed while the run is in flight belong to the next run.
  h.model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 300000);
  // The training job is still queued, so the request waits in the shared token until the trainer
  // starts and reads it.
  h.model->stopAndExportSplats();
  EXPECT_TRUE(h.model->isStopAndExportRequested());
  EXPECT_EQ(h.model->conversionStatusMessage(), "Stopping and exporting latest splats");
  h.drain();

  ASSERT_EQ(h.model->splatState().state, SplatWorkflowState::Case::complete)
      << h.model->errorMessage();
  EXPECT_EQ(h.model->conversionStatusMessage(), "Splat conversion complete");
  // The fake trainer stops at the step during which it reads the request, which depends on how
  // fast the machine is; the text names that step and the total, grouped for the user's locale.
  const std::int64_t stoppedAt = h.model->splatCurrentIteration();
  EXPECT_GE(stoppedAt, 1);
  EXPECT_LT(stoppedAt, 1000);
  EXPECT_EQ(h.model->splatCompletedText(), "Completed (stopped at step " +
                                               base::groupedInteger(stoppedAt) + " of " +
                                               base::groupedInteger(1000) + ")");
  ASSERT_TRUE(h.model->splatFile());
  EXPECT_TRUE(fs::exists(*h.model->splatFile()));
  ASSERT_TRUE(h.model->splatSummary());
  // The record is read back from the splat folder, so the checks below cover what was written and
  // not what the model holds in memory.
  std::ifstream in(fs::path(h.model->splatSummary()->splatFolder) / trainer::splatMetadataFileName);
  trainer::SplatMetadata record = trainer::splatMetadataFromJson(nlohmann::json::parse(in));
  EXPECT_EQ(record.trainingSteps, 1000);
  // The setting has been 300000 since the start; 100000 shows that the record was fixed when the
  // run began.
  EXPECT_EQ(record.maxSplats, 100000);
  EXPECT_EQ(record.sfmFingerprint, h.model->sfmMetadata()->fingerprint());
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(WorkspaceTask::conversion));
  // The token is given up only when the finish reaches the model, so an empty one shows that the
  // whole ending ran.
  EXPECT_FALSE(h.model->activeSplatConversionControl());
  EXPECT_EQ(h.world.sleepHolds, 0);
}

TEST(SplatStep, CancelEndsIdleWithoutAnAlertAndAFailureShowsIt) {
  SfMHarness h;
  h.completeSfM();
  ModelTestAccess{*h.model}.startSplatConversion();
  h.model->cancelSplatConversion();
  // The cancelled run has not finished, so its task is still set and this request does reach the
  // token. It must not turn the cancel into an export, which the next check makes sure of.
  h.model->stopAndExportSplats();
  EXPECT_EQ(h.model->activeSplatConversionControl()->request(),
            trainer::SplatConversionControlRequest::cancel);
  h.drain();
  EXPECT_EQ(h.model->conversionStatusMessage(), "Cancelled");
  EXPECT_EQ(h.model->splatState().state, SplatWorkflowState::Case::idle);
  EXPECT_EQ(h.model->conversionProgress(), 0.0);
  EXPECT_FALSE(h.model->isShowingError());

  // A file in the sparse folder tells the fake trainer to fail. Using the same model again also
  // shows that a cancelled run does not block the next start.
  base::testing::writeText(fs::path(h.model->summary()->sparseFolder) / "fake-mode", "fail\n");
  ModelTestAccess{*h.model}.startSplatConversion();
  h.drain();
  EXPECT_EQ(h.model->splatState().state, SplatWorkflowState::Case::failed);
  EXPECT_TRUE(h.model->isShowingError());
  // The reason for the failure is in the alert and the failed state, so the status line just goes
  // back to its resting text.
  EXPECT_EQ(h.model->conversionStatusMessage(), "Ready");
  EXPECT_FALSE(h.model->splatFile());
}

}  // namespace
}  // namespace nimbrel::model
