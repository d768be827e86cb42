/*
 * Checks how the state of a workspace's steps (prepared images, features, matching, sparse model,
 * splat run, upload zip) follows from the records, the files they name and the current settings.
 * The first half goes through a whole model: a fixture writes records to disk, a test changes a
 * record, a file or a setting, calls refreshWorkspaceState and reads the model's getters. The
 * second half calls deriveWorkspaceStepStates on records built in memory, where flags stand for
 * the existence of files. The main table in each half starts from a finished workspace and changes
 * one thing. A broken step takes the steps after it with it and leaves those before it alone.
 */
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/number_text.h"
#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/model/step_state_derivation.h"
#include "app/model/step_test_harness.h"
#include "app/records/extraction_records.h"
#include "app/records/record_json.h"
#include "app/records/sfm_records.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;
using Case = WorkspaceStepState::Case;
using base::testing::writeText;

// A workspace whose records say every step is done for the current input and settings.
struct CompletedWorkspace {
  // Members are initialised in this order and each initialiser uses earlier ones: the model needs
  // the world, the workspace needs model, world and input, and sfmFolder needs the workspace.
  // Reordering them would read unset members. Destruction runs backwards, so the model goes before
  // the world it was made from.
  FakeWorld world;
  std::unique_ptr<NimbrelStudioModel> model = makeModel(world);
  fs::path input = world.input("photos", InputKind::imageFolder);
  fs::path workspace = openWorkspaceWithInput(*model, world, input);
  fs::path sfmFolder = workspace / "SFM";
  // Working copies of what is on disk. A test edits a field here and calls writeAll, and the model
  // sees the edit at its next refresh.
  records::ExtractionMetadata extraction;
  records::SFMFeatureMetadata features;
  records::SFMMatchingMetadata matching;
  records::SFMMetadata sfm;
  trainer::SplatMetadata run;

  // The COLMAP path is set before the records are made from the model, and the splat run is built
  // from the finished SfM record, so the order runs from settings to records to run. No refresh
  // happens here: a test can still change something before the model first derives its states from
  // these records.
  CompletedWorkspace() {
    ModelTestAccess{*model}.setColmapExecutablePath(Path("/usr/bin/colmap"));
    CompletedRecords done = completedRecords(*model, workspace);
    extraction = done.extraction;
    features = done.features;
    matching = done.matching;
    sfm = done.sfm;
    run = completedSplatRun(*model, sfm, workspace / "splats/0", "2026-01-02T04:00:00Z");
    writeAll();
  }

  // Rewrites all the records from the copies above, the unchanged ones included. A test that edits
  // a JSON file by hand must do so after this call, or the edit is overwritten. The splat record
  // goes to the folder the run itself names.
  void writeAll() {
    CompletedRecords{extraction, features, matching, sfm}.write(workspace);
    trainer::writeSplatMetadata(run, run.summary.splatFolder);
  }

  Case stepState(SfMStepKind step) const { return model->sfmStepStates().at(step).state; }
};

// Walks a model from no workspace, through a workspace without input, to an input that was
// analysed but not prepared, checking the line shown at each stage.
TEST(StepStateDerivation, WithoutWorkspaceOrInputEveryStepIsMissing) {
  FakeWorld world;
  auto model = makeModel(world);
  ModelTestAccess{*model}.refreshWorkspaceState();
  EXPECT_EQ(model->extractionStatusMessage(), "Choose a workspace to begin.");
  EXPECT_EQ(model->statusMessage(), "Ready");
  // A step that cannot start names the step before it, so with nothing done the three rows point
  // at extraction, features and matching in turn.
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::features), "Extract images first");
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::matching), "Run feature extraction first");
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), "Run feature matching first");
  EXPECT_EQ(model->cloudUploadStatusMessage(), "Ready");
  EXPECT_EQ(model->splatState(), SplatWorkflowState::idle());
  EXPECT_EQ(model->conversionStatusMessage(), "Ready");

  ASSERT_TRUE(model->createWorkspace("Empty"));
  EXPECT_EQ(model->extractionStatusMessage(), "Choose an input for this workspace.");
  model->chooseInput(world.input("photos", InputKind::imageFolder));
  // The analysis is background work in the fake world, so this interim line holds until
  // finishBackgroundWork delivers the result.
  EXPECT_EQ(model->extractionStatusMessage(), "Analyzing input...");
  world.finishBackgroundWork();
  // For an input that can be prepared, the line is about the workspace's own image folder, which
  // nothing has filled yet, and not about the chosen photos.
  EXPECT_EQ(model->extractionStatusMessage(), "Images folder is empty");
  // An unsupported input takes the other branch: the analysis message replaces the line about the
  // empty folder. The fake analysis answers "Input ok" for this file too, which is why such a
  // cheerful text is expected below.
  model->chooseInput(world.input("notes.txt", InputKind::unsupported, false, false));
  world.finishBackgroundWork();
  EXPECT_EQ(model->extractionState().state, Case::missing);
  EXPECT_EQ(model->extractionStatusMessage(), "Input ok");  // the analysis message
}

// The baseline for the tests that break something: with nothing changed, one refresh restores the
// states, messages, progress and result paths from the records alone, without running a step.
TEST(StepStateDerivation, CompletedRecordsGiveValidStepsAndTheEarlierRun) {
  CompletedWorkspace w;
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->extractionState().state, Case::valid);
  EXPECT_EQ(w.model->extractionStatusMessage(), "Extracted ready");
  EXPECT_EQ(w.model->extractionProgress(), 1);
  // The fixture writes no upload record, so the package is missing. Its message still offers the
  // next action because the images it would pack are valid.
  EXPECT_EQ(w.model->cloudUploadState().state, Case::missing);
  EXPECT_EQ(w.model->cloudUploadStatusMessage(), "Ready to prepare upload zip");
  for (SfMStepKind step : records::allSfMStepKinds) EXPECT_EQ(w.stepState(step), Case::valid);
  EXPECT_EQ(w.model->sfmStepStatusMessages().at(SfMStepKind::sparseModel), "Sparse model complete");
  EXPECT_EQ(w.model->sfmState().state, Case::valid);
  EXPECT_EQ(w.model->statusMessage(), "SFM ready");
  EXPECT_EQ(w.model->progress(), 1);
  EXPECT_EQ(w.model->summary(), std::optional<records::ExportSummary>(w.sfm.summary));
  EXPECT_EQ(w.model->sparseFolder(), std::optional<Path>(w.sfm.summary.sparseFolder));
  EXPECT_EQ(w.model->splatState(), SplatWorkflowState::complete());
  EXPECT_EQ(w.model->conversionStatusMessage(), "Splat conversion complete");
  EXPECT_EQ(w.model->splatFile(), std::optional<Path>(w.run.summary.plyFile));
  EXPECT_EQ(w.model->splatRadFile(), std::optional<Path>(*w.run.summary.radFile));
  EXPECT_FALSE(w.model->splatSpzFile());
  // The run counts as complete at iteration 9000 of 10000: completion rests on a record that fits
  // the current settings, not on reaching the last iteration.
  EXPECT_EQ(w.model->splatCurrentIteration(), 9000);
  EXPECT_EQ(w.model->splatTotalIterations(), 10000);
  EXPECT_EQ(w.model->splatLiveCount(), std::optional<std::int64_t>(12345));
  EXPECT_EQ(w.model->colmapDatasetFolders()->sparseFolder, Path(w.sfm.summary.sparseFolder));
}

TEST(StepStateDerivation, ChangesInvalidateTheStepsAfterThem) {
  // One change to a finished workspace and what is expected after the next refresh. The Case
  // columns follow the order of the steps, so a row reads valid up to the step that is hit and not
  // valid from there on; the last one is the combined SfM state. splatComplete tells whether the
  // earlier run is still offered as the result.
  struct Change {
    const char* name;
    std::function<void(CompletedWorkspace&)> apply;
    Case extraction, features, matching, sparseModel, sfm;
    bool splatComplete;
  };
  const Change changes[] = {
      {"a preparation setting",
       [](CompletedWorkspace& w) {
         // This setting belongs to the preparation, even with a plain photo folder as input. The
         // prepared images go stale first, and all that was computed from them follows.
         w.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, false);
       },
       Case::stale, Case::stale, Case::stale, Case::stale, Case::stale, false},
      {"the prepared images deleted", [](CompletedWorkspace& w) { fs::remove_all(w.extraction.imageFolder); },
       Case::stale, Case::stale, Case::stale, Case::stale, Case::stale, false},
      {"features of another backend",
       [](CompletedWorkspace& w) {
         // The matching and SfM records keep their content here. They go stale because the
         // features they build on no longer count for the current backend.
         w.features.backend = "apple";
         w.writeAll();
       },
       Case::valid, Case::stale, Case::stale, Case::stale, Case::stale, false},
      {"global mapping toggled",
       [](CompletedWorkspace& w) {
         // Mapping comes after matching, so features and matches can be reused and the sparse
         // model alone must be made again, with the splat run that depends on it.
         w.model->setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping, false);
       },
       Case::valid, Case::valid, Case::valid, Case::stale, Case::stale, false},
      {"exhaustive matching toggled",
       [](CompletedWorkspace& w) {
         // One step earlier than the row above: the matches themselves depend on this setting, so
         // matching and the sparse model both go stale while the features stay.
         w.model->setWorkspaceSetting(&WorkspaceSettings::useExhaustiveMatching, false);
       },
       Case::valid, Case::valid, Case::stale, Case::stale, Case::stale, false},
      {"a matching record of an older configuration",
       [](CompletedWorkspace& w) {
         // The key is removed from the JSON instead of being given another number, which tests how
         // a record without any version is read: as one that does not count. Calling writeAll
         // afterwards would put the key back.
         nlohmann::json value = records::toJson(w.matching);
         value.erase("matchingConfigurationVersion");
         writeText(w.sfmFolder / "nimbrelstudio-sfm-matching.json", value.dump());
       },
       Case::valid, Case::valid, Case::stale, Case::stale, Case::stale, false},
      {"a stored overlap of 5 reads as 4",
       [](CompletedWorkspace& w) {
         // The one row that expects no change at all: a stored overlap of 5 must not make the
         // matching stale, nor anything after it.
         w.matching.sphericalSequentialMatchingOverlap = 5;
         w.writeAll();
       },
       Case::valid, Case::valid, Case::valid, Case::valid, Case::valid, true},
      {"a rig input without its configuration version",
       [](CompletedWorkspace& w) {
         // The features record now names a rig configuration but carries no version for it, which
         // is enough to make the features stale.
         w.features.rigConfigPath = (w.sfmFolder / "colmap-work/colmap_rig_config.json").string();
         // The file is really written, so a missing file cannot be the reason for the stale
         // features.
         writeText(*w.features.rigConfigPath, "[]");
         // Matching refers to its features twice, by a copy and by a fingerprint. Both are renewed
         // so that matching agrees with the edited features, and the staleness must come from the
         // features step itself.
         w.matching.features = w.features;
         w.matching.featureRestoreFingerprint = w.features.fingerprint();
         w.writeAll();
       },
       Case::valid, Case::stale, Case::stale, Case::stale, Case::stale, false},
      {"masks recorded without the flag while masks are off",
       [](CompletedWorkspace& w) {
         // With the flag absent, the recorded mask folder is what tells that masks were used, and
         // that conflicts with the setting turned off below. The folder is one that exists, so the
         // row does not depend on a missing path.
         w.features.maskInSfMEnabled.reset();
         w.features.maskFolder = w.extraction.imageFolder;
         w.writeAll();
         w.model->setWorkspaceSetting(&WorkspaceSettings::maskInSfM, false);
       },
       Case::valid, Case::stale, Case::stale, Case::stale, Case::stale, false},
      {"an SfM record that is not JSON",
       [](CompletedWorkspace& w) { writeText(w.sfmFolder / "nimbrelstudio-sfm.json", "{oops"); }, Case::valid,
       Case::valid, Case::valid, Case::missing, Case::missing, false},
      {"a training setting no run matches",
       [](CompletedWorkspace& w) {
         // The fixture's run has 10000 iterations in total, so none fits 20000 and no result is
         // shown. The SfM steps do not depend on training settings and stay valid.
         w.model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 20000);
       },
       Case::valid, Case::valid, Case::valid, Case::valid, Case::valid, false},
  };
  for (const Change& change : changes) {
    // A new workspace for each row, since a change alters files on disk and settings that would
    // otherwise carry over into the next row.
    CompletedWorkspace w;
    change.apply(w);
    ModelTestAccess{*w.model}.refreshWorkspaceState();
    EXPECT_EQ(w.model->extractionState().state, change.extraction) << change.name;
    EXPECT_EQ(w.stepState(SfMStepKind::features), change.features) << change.name;
    EXPECT_EQ(w.stepState(SfMStepKind::matching), change.matching) << change.name;
    EXPECT_EQ(w.stepState(SfMStepKind::sparseModel), change.sparseModel) << change.name;
    EXPECT_EQ(w.model->sfmState().state, change.sfm) << change.name;
    EXPECT_EQ(w.model->splatState().state == SplatWorkflowState::Case::complete, change.splatComplete)
        << change.name;
    // The row with the unreadable SfM record expects missing, not stale, and so skips this check:
    // a record that cannot be parsed is treated as no record. For a stale model the old summary
    // must be gone too, or the interface could show numbers of a result that no longer counts.
    if (change.sparseModel == Case::stale) {
      EXPECT_EQ(w.model->statusMessage(), "SFM does not match current extraction/backend/settings");
      EXPECT_FALSE(w.model->summary());
    }
    // The upload line falls back to plain "Ready", because a package is offered only while the
    // prepared images are valid.
    if (change.extraction != Case::valid) {
      EXPECT_EQ(w.model->extractionStatusMessage(), "Extracted does not match current input/settings");
      EXPECT_EQ(w.model->cloudUploadStatusMessage(), "Ready");
    }
  }
}

// An earlier result stays the workspace's result while a later run of the same settings left
// only a partial folder (the app quit or the run was cancelled): that run wrote no record. A run
// that stop-and-export ended early says at which step it ended; a full run says only "Completed".
TEST(StepStateDerivation, AnInterruptedRerunKeepsTheEarlierResultAndAnEarlyStopSaysWhere) {
  // The expected text below is built with groupedInteger, so the model's text and the test's must
  // be formatted under the same default locale.
  base::setDefaultNumberLocale("en_US");
  CompletedWorkspace w;
  const std::int64_t total = w.run.trainingSteps;
  // Fewer iterations than trainingSteps mark an early stop. With a total of 10000 the line would
  // read "Completed (stopped at step 2,832 of 10,000)".
  w.run.summary.iterationsCompleted = 2832;
  w.writeAll();
  const fs::path partial = w.workspace / "splats/1";
  // A higher-numbered run folder with a model file but no metadata. The refresh must not take it
  // for the newest result, so the checks below still expect the files of the recorded run.
  writeText(partial / "model.ply", "partial");
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  ASSERT_EQ(w.model->splatState(), SplatWorkflowState::complete());
  EXPECT_EQ(w.model->splatFile(), Path(w.run.summary.plyFile));
  EXPECT_EQ(w.model->splatRadFile(), std::optional<Path>(*w.run.summary.radFile));
  EXPECT_EQ(w.model->splatCompletedText(),
            "Completed (stopped at step " + base::groupedInteger(2832) + " of " +
                base::groupedInteger(total) + ")");

  // With completed iterations equal to the total there is no early stop to report, and the text
  // drops the step.
  w.run.summary.iterationsCompleted = total;
  w.writeAll();
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->splatCompletedText(), "Completed");
  // Not complete: no step to name.
  ModelTestAccess{*w.model}.resetSplatState();
  EXPECT_EQ(w.model->splatCompletedText(), "Completed");
  base::setDefaultNumberLocale("C");
}

// Each step's values are cleared by its owner in one place: whatever asks for the clear (the
// workspace closed, images prepared anew), no value of a cleared step outlives it, its times
// included.
TEST(StepStateDerivation, AClearLeavesNoValueOfTheStepsItClears) {
  struct Clear {
    const char* name;
    std::function<void(NimbrelStudioModel&)> apply;
    // Closing the workspace also clears the preparation's own values. Starting an extraction puts
    // that step to work again, so its values are not expected to be empty and are left out of the
    // checks.
    bool clearsImages;
  };
  const std::vector<Clear> clears = {
      {"the workspace closed", [](NimbrelStudioModel& m) { m.chooseOutputFolder(std::nullopt); }, true},
      {"images prepared anew", [](NimbrelStudioModel& m) { m.startExtraction(); }, false},
  };
  for (const Clear& c : clears) {
    SCOPED_TRACE(c.name);
    // The steps are run on fakes instead of being loaded from records, so that the values a run
    // leaves behind, the elapsed times among them, are there to be cleared.
    SfMHarness h;
    h.completeSfM();
    ModelTestAccess{*h.model}.startSplatConversion();
    h.drain();
    // A reference to the model's live state, bound before the clear and read after it. A copy
    // would keep showing the old values.
    const ModelState& s = h.model->state();
    // These must hold first: if the values had never been set, finding them empty after the clear
    // would prove nothing.
    ASSERT_EQ(s.splatState, SplatWorkflowState::complete()) << s.errorMessage;
    ASSERT_TRUE(s.extractionElapsedSeconds);
    ASSERT_TRUE(s.sfmElapsedSeconds);
    // No drain follows, so the values must be gone when the call returns, before a newly queued
    // preparation can deliver anything.
    c.apply(*h.model);

    if (c.clearsImages) {
      EXPECT_EQ(s.extractionState.state, Case::missing);
      EXPECT_FALSE(s.extractionMetadata);
      EXPECT_EQ(s.extractionProgress, 0);
      EXPECT_FALSE(s.extractionEstimatedRemainingSeconds);
      EXPECT_FALSE(s.extractionElapsedSeconds);
    }
    // A cleared step is missing, not stale: the model no longer holds any record to compare with
    // the settings.
    EXPECT_EQ(s.sfmState.state, Case::missing);
    EXPECT_FALSE(s.sfmFeatureMetadata);
    EXPECT_FALSE(s.sfmMatchingMetadata);
    EXPECT_FALSE(s.sfmMetadata);
    EXPECT_FALSE(s.summary);
    EXPECT_FALSE(s.sparseFolder);
    EXPECT_EQ(s.progress, 0);
    EXPECT_FALSE(s.sfmElapsedSeconds);
    for (SfMStepKind step : records::allSfMStepKinds) {
      EXPECT_EQ(s.sfmStepStates.at(step).state, Case::missing);
      EXPECT_EQ(s.sfmStepProgress.at(step), 0);
      EXPECT_FALSE(s.sfmStepElapsedSeconds.at(step));
    }
    EXPECT_EQ(s.splatState, SplatWorkflowState::idle());
    EXPECT_FALSE(s.splatSummary);
    EXPECT_FALSE(s.splatFile);
    EXPECT_EQ(s.splatCurrentIteration, 0);
    EXPECT_FALSE(s.splatElapsedSeconds);
  }
}

// The derivation leaves the two steps missing and sets sfmResultCompletesEarlierSteps; this test
// checks that the model acts on that flag, so that after a refresh both steps read valid with
// their usual messages.
TEST(StepStateDerivation, AnSfMResultWithoutStepRecordsCountsItsStepsAsDone) {
  CompletedWorkspace w;
  // Both files have to go. With one of them left, the SfM result would not stand in for the other
  // and would itself turn stale.
  fs::remove(w.sfmFolder / "nimbrelstudio-sfm-features.json");
  fs::remove(w.sfmFolder / "nimbrelstudio-sfm-matching.json");
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  for (SfMStepKind step : records::allSfMStepKinds) EXPECT_EQ(w.stepState(step), Case::valid);
  EXPECT_EQ(w.model->sfmStepStatusMessages().at(SfMStepKind::features), "Feature extraction complete");
  EXPECT_EQ(w.model->statusMessage(), "SFM ready");
  EXPECT_EQ(w.model->splatState(), SplatWorkflowState::complete());
}

// While a task is under way its own updates own the states, so a refresh must not replace them
// with what happens to be on disk halfway through.
TEST(StepStateDerivation, ARefreshWhileAStepRunsChangesNothing) {
  CompletedWorkspace w;
  // Loads the extraction metadata first, so that the check during the task has a value that could
  // have been lost.
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  TaskHandlePointer task = ModelTestAccess{*w.model}.beginWorkspaceTask(WorkspaceTask::runAll);
  ModelTestAccess{*w.model}.setExtractionState(WorkspaceStepState::running());
  // Removes the whole folder, the preparation record included. That is why the refresh after the
  // task finds the step missing; deleting just the images would leave a record behind and give
  // stale.
  fs::remove_all(w.workspace / "Extracted");
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->extractionState().state, Case::running);
  EXPECT_TRUE(w.model->extractionMetadata());
  // Ends the task with the handle that beginWorkspaceTask returned. From here on a refresh derives
  // the states again.
  ModelTestAccess{*w.model}.endWorkspaceTask(WorkspaceTask::runAll, task);
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->extractionState().state, Case::missing);
  EXPECT_FALSE(w.model->extractionMetadata());
}

TEST(StepStateDerivation, ACloudPackageIsValidOnlyWithItsZip) {
  CompletedWorkspace w;
  records::CloudUploadMetadata upload;
  // The fingerprint ties the package to the images it was made from; it must equal that of the
  // current preparation for the zip to count.
  upload.extractionFingerprint = w.extraction.settingsFingerprint;
  upload.imageFolder = w.extraction.imageFolder;
  upload.zipFile = (w.workspace / "CloudUpload/upload.zip").string();
  writeText(upload.zipFile, "zip");
  writeText(w.workspace / "CloudUpload/nimbrelstudio-cloud-upload.json",
            records::toJson(upload).dump());
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->cloudUploadState().state, Case::valid);
  EXPECT_EQ(w.model->cloudUploadStatusMessage(), "Upload zip ready");
  EXPECT_EQ(w.model->cloudUploadZipFile(), std::optional<Path>(upload.zipFile));

  // The record stays while its zip goes, which makes the package stale, not missing. The zip path
  // is then withheld, but the metadata is still available, as the last check shows.
  fs::remove(upload.zipFile);
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  EXPECT_EQ(w.model->cloudUploadState().state, Case::stale);
  EXPECT_EQ(w.model->cloudUploadStatusMessage(), "Cloud upload zip does not match current extraction");
  EXPECT_FALSE(w.model->cloudUploadZipFile());
  EXPECT_EQ(w.model->cloudUploadMetadata(), std::optional<records::CloudUploadMetadata>(upload));
}

TEST(StepStateDerivation, AWorkspaceOpenedByALaterModelHasTheSameStates) {
  CompletedWorkspace w;
  ModelTestAccess{*w.model}.refreshWorkspaceState();
  // The first model's record is written on its worker: the later one reads it from disk.
  ModelTestAccess{*w.model}.waitUntilWorkspaceRecordWritten();
  // Shares the fake world with the first model, which is still alive. Comparing the two models,
  // instead of fixed values, covers whole states with their messages and not just their cases.
  auto later = makeModel(w.world);
  ASSERT_TRUE(later->openWorkspace(w.workspace));
  w.world.finishBackgroundWork();
  EXPECT_EQ(later->extractionState(), w.model->extractionState());
  EXPECT_EQ(later->sfmStepStates(), w.model->sfmStepStates());
  EXPECT_EQ(later->sfmState(), w.model->sfmState());
  EXPECT_EQ(later->splatState(), w.model->splatState());
  EXPECT_EQ(later->splatSummary(), w.model->splatSummary());
  EXPECT_EQ(later->workspaceSettings().useExhaustiveMatching,
            w.model->workspaceSettings().useExhaustiveMatching);
}


// ---- The derivation alone, on records made in memory ----------------------------------------------

const records::InputAnalysis photoFolder{InputKind::imageFolder, false, true, "Input ok"};

// Exhaustive matching is set explicitly so that the row choosing sequential matching is a real
// change. Global mapping keeps its default, which has to be on for the row choosing incremental
// mapping to make a difference.
WorkspaceSettings exhaustivePhotoSettings() {
  WorkspaceSettings settings;
  settings.useExhaustiveMatching = true;
  return settings;
}

// Every record made for `settings` on the photo folder, every path they name present, and a
// splat run of that SfM result.
WorkspaceRecordsOnDisk completeOnDisk(const WorkspaceSettings& settings) {
  WorkspaceRecordsOnDisk d;
  d.extraction = records::ExtractionMetadata{};
  // This value ties the records together: the features and SfM records repeat it, and the tests
  // pass the same text to the derivation as the fingerprint of the current input and settings. Any
  // other text means images prepared differently.
  d.extraction->settingsFingerprint = "prepared-A";
  // This and the other existence flags take the place of looking at the disk, so the paths below
  // need not exist.
  d.extractionOutputsExist = true;
  records::SFMFeatureMetadata features;
  features.extractionFingerprint = "prepared-A";
  features.backend = "colmap";
  features.imageFolder = "/work/Garden/Extracted/images";
  features.copiedImageCount = 40;
  d.features = features;
  d.featureOutputsExist = true;
  records::SFMMatchingMetadata matching;
  // Counts as the current configuration; the row that sets 2 expects matching to be stale.
  matching.matchingConfigurationVersion = 3;
  matching.features = features;
  // Taken after the fields of features are filled in, since a field set later would no longer
  // agree with it. Matching holds its own copy, so a test that edits d.features leaves this record
  // as it was.
  matching.featureRestoreFingerprint = features.fingerprint();
  matching.exhaustiveMatchingEnabled = settings.useExhaustiveMatching;
  d.matching = matching;
  d.matchedFeatureOutputsExist = true;
  d.matchingDatabaseExists = true;
  records::SFMMetadata sfm;
  sfm.extractionFingerprint = "prepared-A";
  sfm.backend = "colmap";
  sfm.summary.sparseFolder = "/work/Garden/SFM/sparse/0";
  // Copied from the settings, so the record agrees with them until a test changes the settings
  // afterwards.
  sfm.summary.globalMappingEnabled = settings.useGlobalMapping;
  sfm.summary.exhaustiveMatchingEnabled = settings.useExhaustiveMatching;
  d.sfm = sfm;
  d.sfmOutputsExist = true;
  // The run needs no more than a file path here: it is shown as long as the sparse model is valid,
  // and hidden otherwise.
  d.latestSplatRun = trainer::SplatMetadata{};
  d.latestSplatRun->summary.plyFile = "/work/Garden/splats/0/model.ply";
  return d;
}

// The same rule as in ChangesInvalidateTheStepsAfterThem, without a model or a disk, which lets a
// row break a single flag or field.
TEST(StepStateDerivationOfRecords, EachRecordCountsOnlyForTheCurrentSettingsAndWithItsFiles) {
  const Case V = Case::valid, S = Case::stale, M = Case::missing;
  auto same = [](WorkspaceRecordsOnDisk&, WorkspaceSettings&) {};
  // A change may touch the records or the settings, as a mismatch can come from either side.
  // Missing means there is no record, stale that there is one which does not count: without a
  // preparation record the extraction is missing, while the later steps, whose records remain, are
  // stale.
  const struct Row {
    const char* name;
    std::function<void(WorkspaceRecordsOnDisk&, WorkspaceSettings&)> change;
    Case extraction, features, matching, sparseModel, sfm;
    bool splatShown;
  } rows[] = {
      {"every record current", same, V, V, V, V, V, true},
      {"prepared with other settings",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) {
         // The features and SfM records still say "prepared-A", which is also the current
         // fingerprint, so on their own they would match. They go stale because the extraction
         // before them is stale.
         d.extraction->settingsFingerprint = "prepared-B";
       },
       S, S, S, S, S, false},
      {"prepared images deleted",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.extractionOutputsExist = false; }, S,
       S, S, S, S, false},
      {"no preparation record",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.extraction.reset(); }, M, S, S, S, S,
       false},
      {"features for another backend",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.features->backend = "apple"; }, V, S,
       S, S, S, false},
      {"feature outputs deleted",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.featureOutputsExist = false; }, V, S,
       S, S, S, false},
      {"features made with masks the workspace no longer uses",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings& s) {
         // Here the flag itself is recorded, unlike the row on disk that relies on the mask
         // folder, and it disagrees with the setting.
         d.features->maskInSfMEnabled = true;
         s.maskInSfM = false;
       },
       V, S, S, S, S, false},
      {"matching of an earlier feature run",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) {
         // The features stay valid: matching is stale because it was made from a different set of
         // them.
         d.matching->featureRestoreFingerprint = "earlier";
       },
       V, V, S, S, S, false},
      {"matching database deleted",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.matchingDatabaseExists = false; }, V,
       V, S, S, S, false},
      {"matching from an older configuration",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) {
         d.matching->matchingConfigurationVersion = 2;
       },
       V, V, S, S, S, false},
      {"sequential matching chosen since",
       [](WorkspaceRecordsOnDisk&, WorkspaceSettings& s) { s.useExhaustiveMatching = false; }, V,
       V, S, S, S, false},
      {"incremental mapping chosen since",
       [](WorkspaceRecordsOnDisk&, WorkspaceSettings& s) { s.useGlobalMapping = false; }, V, V, V,
       S, S, false},
      {"sparse model deleted",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.sfmOutputsExist = false; }, V, V, V,
       S, S, false},
      {"no SfM record", [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.sfm.reset(); }, V, V,
       V, M, M, false},
      {"no splat run",
       [](WorkspaceRecordsOnDisk& d, WorkspaceSettings&) { d.latestSplatRun.reset(); }, V, V, V, V,
       V, false},
  };
  for (const Row& row : rows) {
    WorkspaceSettings settings = exhaustivePhotoSettings();
    WorkspaceRecordsOnDisk onDisk = completeOnDisk(settings);
    // Applied after the records were made for the original settings, so a changed setting is one
    // chosen since then.
    row.change(onDisk, settings);
    WorkspaceStepStates states =
        deriveWorkspaceStepStates(onDisk, settings, photoFolder, "prepared-A");
    EXPECT_EQ(states.extractionState.state, row.extraction) << row.name;
    EXPECT_EQ(states.features.state.state, row.features) << row.name;
    EXPECT_EQ(states.matching.state.state, row.matching) << row.name;
    EXPECT_EQ(states.sparseModel.state.state, row.sparseModel) << row.name;
    EXPECT_EQ(states.sfmState.state, row.sfm) << row.name;
    EXPECT_EQ(states.splatRun.has_value(), row.splatShown) << row.name;
    // The summary goes with the sparse model's state, so it is withheld for a stale model even
    // though the record still holds it.
    EXPECT_EQ(states.summary.has_value(), row.sparseModel == V) << row.name;
    // None of the rows removes the feature or matching record, so the SfM result never has to
    // stand in for them.
    EXPECT_FALSE(states.sfmResultCompletesEarlierSteps) << row.name;
  }
}

TEST(StepStateDerivationOfRecords, TheLinesSayWhatIsNext) {
  WorkspaceSettings settings = exhaustivePhotoSettings();
  WorkspaceRecordsOnDisk nothing;
  WorkspaceStepStates states = deriveWorkspaceStepStates(nothing, settings, photoFolder, "prepared-A");
  EXPECT_EQ(states.extractionStatusMessage, "Images folder is empty");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // A missing step has progress 0, a valid one 1.
  EXPECT_EQ(states.features, (SfMStepEntry{WorkspaceStepState::missing(), 0, "Extract images first"}));
  EXPECT_EQ(states.matching.message, "Run feature extraction first");
  EXPECT_EQ(states.sparseModel.message, "Run feature matching first");
  EXPECT_EQ(states.sfmStatusMessage, "Extract images first");
  EXPECT_EQ(states.cloudUploadStatusMessage, "Ready");

  // An input that cannot be prepared says why in place of the empty folder.
  const records::InputAnalysis unsupported{InputKind::unsupported, false, false, "Not an input"};
  EXPECT_EQ(deriveWorkspaceStepStates(nothing, settings, unsupported, "prepared-A")
                .extractionStatusMessage,
            "Not an input");

  // Images prepared, nothing after them.
  WorkspaceRecordsOnDisk prepared = completeOnDisk(settings);
  // Leaves the preparation alone in place. Features may now start, while matching still waits for
  // features, so the first row invites and the second names what is needed.
  prepared.features.reset();
  prepared.matching.reset();
  prepared.sfm.reset();
  states = deriveWorkspaceStepStates(prepared, settings, photoFolder, "prepared-A");
  EXPECT_EQ(states.extractionStatusMessage, "Extracted ready");
  EXPECT_EQ(states.features.message, "Ready for feature extraction");
  EXPECT_EQ(states.matching.message, "Run feature extraction first");
  EXPECT_EQ(states.sfmStatusMessage, "Ready for SFM");
  EXPECT_EQ(states.cloudUploadStatusMessage, "Ready to prepare upload zip");

  // Everything current.
  states = deriveWorkspaceStepStates(completeOnDisk(settings), settings, photoFolder, "prepared-A");
  EXPECT_EQ(states.features, (SfMStepEntry{WorkspaceStepState::valid(), 1, "Feature extraction complete"}));
  EXPECT_EQ(states.matching, (SfMStepEntry{WorkspaceStepState::valid(), 1, "Feature matching complete"}));
  EXPECT_EQ(states.sparseModel, (SfMStepEntry{WorkspaceStepState::valid(), 1, "Sparse model complete"}));
  EXPECT_EQ(states.sfmStatusMessage, "SFM ready");
  EXPECT_EQ(states.sparseFolder, std::optional<fs::path>("/work/Garden/SFM/sparse/0"));

  // Stale steps.
  WorkspaceRecordsOnDisk stale = completeOnDisk(settings);
  // One differing fingerprint makes all the steps stale at once, which shows the separate text
  // each of them uses.
  stale.extraction->settingsFingerprint = "prepared-B";
  states = deriveWorkspaceStepStates(stale, settings, photoFolder, "prepared-A");
  EXPECT_EQ(states.extractionStatusMessage, "Extracted does not match current input/settings");
  EXPECT_EQ(states.features.message, "Feature extraction does not match current extraction/backend");
  EXPECT_EQ(states.matching.message, "Feature matching does not match current features/settings");
  EXPECT_EQ(states.sparseModel.message, "Sparse model does not match current SFM settings");
  EXPECT_EQ(states.sfmStatusMessage, "SFM does not match current extraction/backend/settings");
}

TEST(StepStateDerivationOfRecords, AnSfMResultWithoutStepRecordsCompletesItsSteps) {
  WorkspaceSettings settings = exhaustivePhotoSettings();
  WorkspaceRecordsOnDisk onDisk = completeOnDisk(settings);
  onDisk.features.reset();
  onDisk.matching.reset();
  WorkspaceStepStates states = deriveWorkspaceStepStates(onDisk, settings, photoFolder, "prepared-A");
  EXPECT_TRUE(states.sfmResultCompletesEarlierSteps);
  // The rows as their missing records say come first; the SfM result then completes them.
  EXPECT_EQ(states.features.state, WorkspaceStepState::missing());
  EXPECT_EQ(states.sparseModel.state, WorkspaceStepState::valid());
  EXPECT_EQ(states.sfmState, WorkspaceStepState::valid());
  EXPECT_TRUE(states.splatRun);

  // Only one of the two records present: the result does not stand in for the other.
  onDisk.features = completeOnDisk(settings).features;
  states = deriveWorkspaceStepStates(onDisk, settings, photoFolder, "prepared-A");
  EXPECT_FALSE(states.sfmResultCompletesEarlierSteps);
  // With features present and matching absent the usual chain applies again: the sparse model
  // needs a valid matching, so it turns stale and its run is hidden, although the SfM record did
  // not change.
  EXPECT_EQ(states.sparseModel.state, WorkspaceStepState::stale());
  EXPECT_FALSE(states.splatRun);
}

TEST(StepStateDerivationOfRecords, AnUploadPackageCountsOnlyForTheCurrentImagesWithItsFiles) {
  // imagesCurrent concerns the preparation; imagesExist and zipExists concern the two paths the
  // package record names. A package counts when its fingerprint is current and both paths exist.
  struct Row {
    const char* name;
    bool imagesCurrent;
    const char* packageFingerprint;  // none: no package record
    bool imagesExist, zipExists;
    Case state;
    const char* message;
    bool zipShown;
  };
  const Row rows[] = {
      {"package of the current images", true, "prepared-A", true, true, Case::valid,
       "Upload zip ready", true},
      {"zip deleted", true, "prepared-A", true, false, Case::stale,
       "Cloud upload zip does not match current extraction", false},
      {"image folder deleted", true, "prepared-A", false, true, Case::stale,
       "Cloud upload zip does not match current extraction", false},
      {"package of earlier images", true, "prepared-B", true, true, Case::stale,
       "Cloud upload zip does not match current extraction", false},
      {"no package", true, nullptr, false, false, Case::missing, "Ready to prepare upload zip", false},
      {"images not current", false, "prepared-A", true, true, Case::missing, "Ready", false},
  };
  for (const Row& row : rows) {
    WorkspaceSettings settings = exhaustivePhotoSettings();
    WorkspaceRecordsOnDisk onDisk = completeOnDisk(settings);
    // Without its outputs the extraction is stale. The upload then reads missing with plain
    // "Ready", however good the package is, as the last row expects.
    onDisk.extractionOutputsExist = row.imagesCurrent;
    if (row.packageFingerprint) {
      onDisk.cloudUpload = records::CloudUploadMetadata{};
      onDisk.cloudUpload->extractionFingerprint = row.packageFingerprint;
      onDisk.cloudUpload->zipFile = "/work/Garden/CloudUpload/upload.zip";
      onDisk.cloudUploadImageFolderExists = row.imagesExist;
      onDisk.cloudUploadZipFileExists = row.zipExists;
    }
    WorkspaceStepStates states = deriveWorkspaceStepStates(onDisk, settings, photoFolder, "prepared-A");
    EXPECT_EQ(states.cloudUploadState.state, row.state) << row.name;
    EXPECT_EQ(states.cloudUploadStatusMessage, row.message) << row.name;
    EXPECT_EQ(states.cloudUploadZipFile.has_value(), row.zipShown) << row.name;
  }
}

TEST(StepStateDerivationOfRecords, TheSfMStateIsItsFurthestStepsOrTheFirstFailure) {
  const auto V = WorkspaceStepState::valid(), S = WorkspaceStepState::stale(),
             M = WorkspaceStepState::missing(), F = WorkspaceStepState::failed("COLMAP failed");
  struct Row {
    WorkspaceStepState features, matching, sparse, sfm;
  };
  // A valid sparse model decides alone, even after a failed feature step. Otherwise a failure wins
  // over a later stale step, and a stale matching shows through a missing sparse model. Valid
  // features and matching without a sparse model give missing, as there is no result yet.
  const Row rows[] = {
      {V, V, V, V}, {V, F, S, F}, {F, S, V, V}, {V, S, M, S}, {V, V, M, M}, {M, M, M, M},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sfmStateFromSteps({{SfMStepKind::features, row.features},
                                 {SfMStepKind::matching, row.matching},
                                 {SfMStepKind::sparseModel, row.sparse}}),
              row.sfm);
  }
  // Steps without an entry count as missing, so an empty set is accepted.
  EXPECT_EQ(sfmStateFromSteps({}), M);
}

}  // namespace
}  // namespace nimbrel::model
