/*
 * Checks the readiness functions by filling plain state and settings records by hand and comparing
 * each answer with a written expectation, so no model, trainer or COLMAP process is involved. Two
 * builders give the common starting points, a workspace just opened and one whose images are
 * prepared. Most tests walk a table: each row takes a fresh snapshot, changes the one or two
 * fields it is about, and asks several questions of the result. States and metadata records are
 * separate fields of the snapshot, and many rows set one without the other to show which of them a
 * rule reads.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/readiness.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using records::ReconstructionMode;
using records::SfMBackend;
using records::SfMStepKind;
using records::WorkspaceSettings;
using records::WorkspaceStepState;
using Path = std::filesystem::path;

// A workspace with a supported photo folder and COLMAP found, its images not prepared yet.
ModelState openedSnapshot() {
  ModelState s;
  s.outputFolder = Path("/work/Garden");
  s.inputPath = Path("/photos");
  // The braces fill the fields by position: kind, 360 flag, supported flag, message. A field added
  // in the middle of the record would shift these values.
  s.inputAnalysis = {InputKind::imageFolder, false, true, "Input ok"};
  s.colmapExecutablePath = Path("/usr/bin/colmap");
  return s;
}

// The same with its images prepared: the SfM is next.
ModelState preparedSnapshot() {
  ModelState s = openedSnapshot();
  // The state and the record are set together because rules read them separately: the cloud limit,
  // for one, takes its counts from the record but stays silent unless the state is valid.
  s.extractionState = WorkspaceStepState::valid();
  s.extractionMetadata = records::ExtractionMetadata{};
  return s;
}

// An SfM record that names its sparse and image folders but no mask folder. It gives training
// something to read only once the caller also sets `sfmState` to valid; the training test adds the
// mask itself.
records::SFMMetadata sfmResult() {
  records::SFMMetadata sfm;
  sfm.summary.sparseFolder = "/work/Garden/sfm/sparse/0";
  sfm.summary.imageFolder = "/work/Garden/extracted/images";
  return sfm;
}

// The kind and the 360 flag are varied separately. The prepared 360 folder counts as spherical
// with its flag off, so the kind alone can decide, while a mixed folder changes its answers with
// the flag: with 360 content it loses high sensitivity and exhaustive matching but becomes a cloud
// input.
TEST(Readiness, AvailabilityFollowsTheInputKind) {
  struct Case {
    const char* name;
    InputKind kind;
    bool spherical;
    bool superUser;
    // The expected answers, in the order the rows list them. Rows are filled by position and all
    // of these are bools, so swapping two columns would still compile and only show up as wrong
    // expectations.
    bool sphericalMax, highSensitivity, exhaustive, durationCap, standardVideo, sphericalInput, cloud;
  };
  const Case cases[] = {
      {"360 video, super-user", InputKind::sphericalVideo, true, true, true, false, false, true, false, true, true},
      {"360 video", InputKind::sphericalVideo, true, false, false, false, false, false, false, true, true},
      {"standard video, super-user", InputKind::standardVideo, false, true, false, true, true, true, true, false, true},
      {"image folder", InputKind::imageFolder, false, false, false, false, true, false, false, false, true},
      {"mixed folder with 360", InputKind::mixedFolder, true, false, false, false, false, false, true, true, true},
      {"mixed folder", InputKind::mixedFolder, false, false, false, true, true, false, true, false, false},
      {"prepared 360 folder", InputKind::preparedSphericalFolder, false, false, false, false, false, false, false, true, true},
      {"single image", InputKind::image, false, true, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    WorkspaceSettings settings;
    // Super-user mode is the only setting varied. It is needed for the 360 maximum and the
    // duration cap, yet not enough by itself: the single image row has it on and is still offered
    // neither.
    settings.superUserModeEnabled = c.superUser;
    // A single image is not an input this app prepares.
    const records::InputAnalysis input{c.kind, c.spherical, c.kind != InputKind::image, "Input ok"};
    EXPECT_EQ(isSphericalColmapMaxAvailable(settings, input), c.sphericalMax) << c.name;
    EXPECT_EQ(isHighFeatureSensitivityAvailable(input), c.highSensitivity) << c.name;
    EXPECT_EQ(isExhaustiveMatchingAvailable(input), c.exhaustive) << c.name;
    EXPECT_EQ(isVideoDurationCapAvailable(settings, input), c.durationCap) << c.name;
    EXPECT_EQ(hasStandardVideoInput(input), c.standardVideo) << c.name;
    EXPECT_EQ(isSphericalInput(input), c.sphericalInput) << c.name;
    EXPECT_EQ(isCloudReconstructionInput(input), c.cloud) << c.name;
  }
}

// The limit depends on the prepared image size: 14400 images pass at 1024 and 7200 at 1600, and
// one more in either case brings the message. The last row has 20000 images without super-user
// mode and gets none.
TEST(Readiness, TheCloudImageLimitCountsImagesPreparedInSuperUserMode) {
  struct Case {
    std::int64_t images;
    std::int64_t size;
    bool superUser;
    bool message;
  };
  const Case cases[] = {{14400, 1024, true, false}, {14401, 1024, true, true},
                        {7200, 1600, true, false},  {7201, 1600, true, true},
                        {20000, 1024, false, false}};
  for (const Case& c : cases) {
    ModelState s = openedSnapshot();
    records::ExtractionMetadata record;
    // The total is split over both counters so that the sum is what gets tested. For 14401 images
    // the record holds 14400 copied and 1 extracted; counting the copied ones alone would stay
    // within the limit and give no message.
    record.copiedImageCount = c.images - 1;
    record.extractedFrameCount = 1;
    // The mode and size are those stored when the images were prepared. The snapshot's own
    // settings are left at their defaults, so the answer has to come from the record.
    record.settings.superUserModeEnabled = c.superUser;
    record.settings.sphericalSize = c.size;
    s.extractionMetadata = record;
    s.extractionState = WorkspaceStepState::valid();
    EXPECT_EQ(cloudImageLimitMessage(s),
              c.message ? std::optional<std::string>("Number of images exceed the max limit")
                        : std::nullopt)
        << c.images;
    // Not valid any more: no message.
    s.extractionState = WorkspaceStepState::stale();
    EXPECT_FALSE(cloudImageLimitMessage(s)) << c.images;
  }
}

// One snapshot is carried through the whole test, and each block starts from what the block before
// left behind. Moving a block changes what the later ones check.
TEST(Readiness, StepActionsFollowTheStatesAndTheRunningTasks) {
  EXPECT_FALSE(canExtractImages(ModelState{}));
  EXPECT_FALSE(canRunAllSteps(ModelState{}));
  ModelState s = openedSnapshot();
  EXPECT_TRUE(canExtractImages(s));
  EXPECT_TRUE(canRunAllSteps(s));
  EXPECT_FALSE(canRunLocalReconstruction(s));  // images not prepared
  EXPECT_FALSE(canRunSfM(s));

  // Everything complete in local mode: nothing left to do.
  s.extractionMetadata = records::ExtractionMetadata{};
  s.extractionState = WorkspaceStepState::valid();
  s.sfmState = WorkspaceStepState::valid();
  s.sfmMetadata = records::SFMMetadata{};
  s.splatState = SplatWorkflowState::complete();
  EXPECT_FALSE(canExtractImages(s));
  EXPECT_FALSE(canRunAllSteps(s));
  EXPECT_FALSE(canRunLocalReconstruction(s));
  EXPECT_FALSE(canRunSplatConversion(s));
  // SfM may run again although its result is valid; the actions refused above are those that would
  // have nothing left to do.
  EXPECT_TRUE(canRunSfM(s));
  // A failed splat run leaves something to do.
  s.splatState = SplatWorkflowState::failed("Trainer failed");
  EXPECT_TRUE(canRunAllSteps(s));
  EXPECT_TRUE(canRunLocalReconstruction(s));
  EXPECT_TRUE(canRunSplatConversion(s));
  // Without COLMAP the backend refuses.
  s.colmapExecutablePath.reset();
  EXPECT_EQ(sfmBackendUnavailableMessage(s), std::optional<std::string>("COLMAP not found."));
  EXPECT_FALSE(canRunAllSteps(s));
  EXPECT_FALSE(canRunSfM(s));
  // COLMAP is put back so that the refusals below can come only from the running task.
  s.colmapExecutablePath = Path("/usr/bin/colmap");

  // While any step runs (the model's record says so for each of its tasks), every action is off
  // and a step request explains why.
  s.isAnyWorkspaceTaskRunning = true;
  EXPECT_FALSE(canRunAllSteps(s));
  EXPECT_FALSE(canRunLocalReconstruction(s));
  EXPECT_FALSE(canRunSplatConversion(s));
  EXPECT_FALSE(canRunSfMStep(s, SfMStepKind::features));
  // The images are prepared and COLMAP is found, so no missing prerequisite can be named and the
  // general sentence for the step is used.
  EXPECT_EQ(sfmStepBlockedMessage(s, SfMStepKind::features), "Feature extraction is not ready to run.");
}

// Each row starts from prepared images and changes only what it names. The text names the step
// that has to run first, and a valid state whose record is absent is refused like a step that
// never ran.
TEST(Readiness, ARefusedSfMStepSaysWhatMustRunFirst) {
  struct Case {
    const char* name;
    // A function rather than a set of values, because the rows touch different fields; it is
    // applied after the snapshot is built and so overrides the prepared defaults.
    std::function<void(ModelState&)> change;
    SfMStepKind step;
    bool can;
    const char* refusal;
  };
  const Case cases[] = {
      {"images not prepared", [](ModelState& s) { s.extractionState = WorkspaceStepState::missing(); },
       SfMStepKind::features, false, "Extract images before running SFM."},
      {"images prepared", [](ModelState&) {}, SfMStepKind::features, true, nullptr},
      {"features valid but their record not loaded",
       [](ModelState& s) { s.sfmStepStates = {{SfMStepKind::features, WorkspaceStepState::valid()}}; },
       SfMStepKind::matching, false, "Run feature extraction before feature matching."},
      {"features valid with their record",
       [](ModelState& s) {
         // Matching needs both of these lines: the row above sets the state alone and is refused.
         s.sfmStepStates = {{SfMStepKind::features, WorkspaceStepState::valid()}};
         s.sfmFeatureMetadata = records::SFMFeatureMetadata{};
       },
       SfMStepKind::matching, true, nullptr},
      {"matching not run",
       [](ModelState& s) {
         // Matching gets no entry at all here, and an absent entry counts as not valid, so the
         // sparse model is refused.
         s.sfmStepStates = {{SfMStepKind::features, WorkspaceStepState::valid()}};
         s.sfmFeatureMetadata = records::SFMFeatureMetadata{};
       },
       SfMStepKind::sparseModel, false, "Run feature matching before building the sparse model."},
      {"a task runs", [](ModelState& s) { s.isAnyWorkspaceTaskRunning = true; },
       SfMStepKind::features, false, "Feature extraction is not ready to run."},
  };
  for (const Case& c : cases) {
    ModelState s = preparedSnapshot();
    c.change(s);
    EXPECT_EQ(canRunSfMStep(s, c.step), c.can) << c.name;
    // Rows whose step may run carry a null refusal, as there is no text to compare.
    if (c.refusal) {
      EXPECT_EQ(sfmStepBlockedMessage(s, c.step), c.refusal) << c.name;
    }
  }
}

// ---- The same rules over snapshots, for states a model reaches only through whole runs ----------

TEST(ReadinessOfASnapshot, ActionsFollowTheBackendTheModeTheResultsAndTheTasks) {
  // The four answers differ in what they look at. A running task or an unsupported input stops the
  // full run but leaves `canRunSfM` true, since prepared images and a usable backend are enough
  // for it; the check for a single step is the one that also looks at the task. With stale images
  // it is the other way round: the full run may start, as it can prepare them again, while SfM may
  // not.
  struct Case {
    const char* name;
    std::function<void(ModelState&)> change;
    bool runAll, local, sfm, splat;
    std::optional<std::string> backendMessage;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"images prepared", [](ModelState&) {}, true, true, true, false, none},
      {"a backend this computer lacks",
       [](ModelState& s) { s.settings.sfmBackend = SfMBackend::apple; }, false, false, false, false,
       "This structure-from-motion backend is not available on this computer."},
      {"no COLMAP", [](ModelState& s) { s.colmapExecutablePath.reset(); }, false, false, false,
       false, "COLMAP not found."},
      {"cloud mode",
       [](ModelState& s) { s.settings.reconstructionMode = ReconstructionMode::cloud; }, false,
       false, true, false, none},
      {"a task runs", [](ModelState& s) { s.isAnyWorkspaceTaskRunning = true; }, false, false,
       true, false, none},
      {"SfM valid but its record not loaded: no folders to train on",
       [](ModelState& s) { s.sfmState = WorkspaceStepState::valid(); }, true, false, true, false,
       none},
      {"SfM valid with its record",
       [](ModelState& s) {
         // With the record loaded, local reconstruction becomes possible too. The row before has
         // the same valid state without the record: splat conversion is offered there, but local
         // reconstruction is not, for lack of folders.
         s.sfmState = WorkspaceStepState::valid();
         s.sfmMetadata = sfmResult();
       },
       true, true, true, true, none},
      {"every step complete",
       [](ModelState& s) {
         s.sfmState = WorkspaceStepState::valid();
         s.sfmMetadata = sfmResult();
         s.splatState = SplatWorkflowState::complete();
       },
       false, false, true, false, none},
      {"images stale", [](ModelState& s) { s.extractionState = WorkspaceStepState::stale(); },
       true, false, false, false, none},
      {"input unsupported", [](ModelState& s) { s.inputAnalysis.isSupported = false; }, false,
       false, true, false, none},
  };
  for (const Case& c : cases) {
    ModelState s = preparedSnapshot();
    c.change(s);
    EXPECT_EQ(canRunAllSteps(s), c.runAll) << c.name;
    EXPECT_EQ(canRunLocalReconstruction(s), c.local) << c.name;
    EXPECT_EQ(canRunSfM(s), c.sfm) << c.name;
    EXPECT_EQ(canRunSplatConversion(s), c.splat) << c.name;
    EXPECT_EQ(sfmBackendUnavailableMessage(s), c.backendMessage) << c.name;
    // When the backend is the obstacle, a step request repeats the backend's own message instead
    // of a sentence about the step.
    if (c.backendMessage) {
      EXPECT_EQ(sfmStepBlockedMessage(s, SfMStepKind::features), *c.backendMessage) << c.name;
    }
  }
}

// A step may run only when the one before it is valid and has its record loaded. The line shown in
// the row follows the state alone, so with valid features and no record it reads "Ready for
// feature matching" while matching itself is refused. A stale state holds the next step back just
// as a missing one does, even with the record present.
TEST(ReadinessOfASnapshot, EachSfMStepWaitsForTheOneBeforeAndItsRecord) {
  struct Case {
    const char* name;
    WorkspaceStepState features, matching;
    bool featureRecord, matchingRecord;
    bool canFeatures, canMatching, canSparse;
    const char* matchingLine;
    const char* sparseLine;
  };
  const auto valid = WorkspaceStepState::valid();
  const auto stale = WorkspaceStepState::stale();
  const auto missing = WorkspaceStepState::missing();
  const Case cases[] = {
      {"nothing run", missing, missing, false, false, true, false, false,
       "Run feature extraction first", "Run feature matching first"},
      {"features done", valid, missing, true, false, true, true, false,
       "Ready for feature matching", "Run feature matching first"},
      {"features valid, record gone", valid, missing, false, false, true, false, false,
       "Ready for feature matching", "Run feature matching first"},
      {"features stale", stale, missing, true, false, true, false, false,
       "Run feature extraction first", "Run feature matching first"},
      {"matching done", valid, valid, true, true, true, true, true, "Ready for feature matching",
       "Ready for sparse model"},
      {"matching valid, record gone", valid, valid, true, false, true, true, false,
       "Ready for feature matching", "Ready for sparse model"},
  };
  for (const Case& c : cases) {
    ModelState s = preparedSnapshot();
    s.sfmStepStates = {{SfMStepKind::features, c.features}, {SfMStepKind::matching, c.matching}};
    // The records are set independently of the states, which is what lets a row pair a valid state
    // with no record or a stale one with a record.
    if (c.featureRecord) s.sfmFeatureMetadata = records::SFMFeatureMetadata{};
    if (c.matchingRecord) s.sfmMatchingMetadata = records::SFMMatchingMetadata{};
    EXPECT_EQ(canRunSfMStep(s, SfMStepKind::features), c.canFeatures) << c.name;
    EXPECT_EQ(canRunSfMStep(s, SfMStepKind::matching), c.canMatching) << c.name;
    EXPECT_EQ(canRunSfMStep(s, SfMStepKind::sparseModel), c.canSparse) << c.name;
    // The same in every row, because feature extraction waits only for the images and these are
    // prepared throughout.
    EXPECT_EQ(sfmStepReadinessMessage(s, SfMStepKind::features), "Ready for feature extraction");
    EXPECT_EQ(sfmStepReadinessMessage(s, SfMStepKind::matching), c.matchingLine) << c.name;
    EXPECT_EQ(sfmStepReadinessMessage(s, SfMStepKind::sparseModel), c.sparseLine) << c.name;
  }
  // Images not prepared: no step may run, and the first row says so.
  ModelState s = preparedSnapshot();
  s.extractionState = WorkspaceStepState::stale();
  EXPECT_FALSE(canRunSfMStep(s, SfMStepKind::features));
  EXPECT_EQ(sfmStepReadinessMessage(s, SfMStepKind::features), "Extract images first");
  // Features have not run either in this snapshot, yet the images are named: the earliest missing
  // prerequisite is reported, not the step directly before.
  EXPECT_EQ(sfmStepBlockedMessage(s, SfMStepKind::matching), "Extract images before running SFM.");
}

TEST(ReadinessOfASnapshot, TrainingReadsTheSfMResultsFoldersMaskIncluded) {
  ModelState s = preparedSnapshot();
  s.sfmMetadata = sfmResult();
  s.sfmMetadata->summary.maskFolder = "/work/Garden/extracted/masks";
  // The record is already loaded at this point, so the refusal comes from the state alone.
  EXPECT_FALSE(colmapDatasetFolders(s)) << "not while the SfM is not valid";
  s.sfmState = WorkspaceStepState::valid();
  std::optional<trainer::ColmapDatasetFolders> folders = colmapDatasetFolders(s);
  // Stops the test here if there are no folders, since the lines below dereference the optional.
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->sparseFolder, Path("/work/Garden/sfm/sparse/0"));
  EXPECT_EQ(folders->imageFolder, Path("/work/Garden/extracted/images"));
  EXPECT_EQ(folders->maskFolder, std::optional<Path>(Path("/work/Garden/extracted/masks")));
}

// Three things decide the expected options: the setting, what the input offers, and what the
// prepared images are. Each row sets them and compares the expectation with the flag stored in the
// feature record.
TEST(ReadinessOfASnapshot, WhatAColmapRunStartedNowWouldUse) {
  const records::InputAnalysis video{InputKind::standardVideo, false, true, ""};
  const records::InputAnalysis photos{InputKind::imageFolder, false, true, ""};
  const records::InputAnalysis pano{InputKind::sphericalVideo, true, true, ""};
  struct Case {
    const char* name;
    records::InputAnalysis input;
    bool rig;
    std::int64_t copied, extracted;  // the prepared counts name the flat kind
    bool sensitivitySetting, exhaustiveSetting;
    // Empty stands for a record that carries no flag, and it compares as off: it fails to match
    // when sensitivity is expected and matches when it is not, as in the photos and rig rows.
    std::optional<bool> storedSensitivity;
    bool expectSensitivity, expectExhaustive, sensitivityMatches;
  };
  const Case cases[] = {
      {"video frames, sensitivity on", video, false, 0, 40, true, true, true, true, true, true},
      {"video frames, record without the flag", video, false, 0, 40, true, false, std::nullopt,
       true, false, false},
      {"video frames, record made with it off", video, false, 0, 40, true, false, false, true,
       false, false},
      {"mixed frames and photos", video, false, 5, 40, true, false, true, true, false, true},
      {"photos only: sensitivity never applies", photos, false, 40, 0, true, true, std::nullopt,
       false, true, true},
      {"rig input: neither applies", video, true, 0, 40, true, true, std::nullopt, false, false,
       true},
      {"360 video: neither is offered", pano, false, 0, 40, true, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    WorkspaceSettings settings;
    settings.useHighFeatureSensitivity = c.sensitivitySetting;
    settings.useExhaustiveMatching = c.exhaustiveSetting;
    records::SFMFeatureMetadata features;
    // The presence of this path is what makes the input a rig; the counts only matter for flat
    // images. Photos alone, 40 copied and 0 extracted, rule sensitivity out, while 5 copied with
    // 40 extracted keep it.
    if (c.rig) features.rigConfigPath = "/work/Garden/sfm/colmap_rig_config.json";
    features.copiedImageCount = c.copied;
    features.extractedFrameCount = c.extracted;
    features.highFeatureSensitivityEnabled = c.storedSensitivity;
    // The pipeline is derived from the same record that is compared below, so the expected and the
    // stored option describe the same images.
    records::ColmapPipelineInput pipeline = records::colmapPipelineInputFromFeatureMetadata(features);
    EXPECT_EQ(expectedHighFeatureSensitivity(settings, c.input, pipeline), c.expectSensitivity)
        << c.name;
    EXPECT_EQ(expectedExhaustiveMatching(settings, c.input, pipeline), c.expectExhaustive) << c.name;
    EXPECT_EQ(featureSensitivityMatches(settings, c.input, features), c.sensitivityMatches)
        << c.name;
  }
}

// Index 0 is both the choice `four` and the answer when the setting does not apply, so only the
// other two rows can tell these apart. With `eight`, a rig in super-user mode gives 2, while flat
// input or the mode switched off gives 0.
TEST(ReadinessOfASnapshot, TheSphericalOverlapCountsOnlyForRigInputInSuperUserMode) {
  using records::SphericalSequentialMatchingOverlap;
  records::ColmapPipelineInput rig;
  rig.rigConfigPath = Path("/work/Garden/sfm/colmap_rig_config.json");
  const records::ColmapPipelineInput flat;
  const std::pair<SphericalSequentialMatchingOverlap, int> overlaps[] = {
      {SphericalSequentialMatchingOverlap::four, 0},
      {SphericalSequentialMatchingOverlap::six, 1},
      {SphericalSequentialMatchingOverlap::eight, 2}};
  for (auto [overlap, index] : overlaps) {
    WorkspaceSettings settings;
    settings.sphericalSequentialMatchingOverlap = overlap;
    settings.superUserModeEnabled = true;
    EXPECT_EQ(expectedSphericalOverlapIndex(settings, rig), index);
    EXPECT_EQ(expectedSphericalOverlapIndex(settings, flat), 0);
    settings.superUserModeEnabled = false;
    EXPECT_EQ(expectedSphericalOverlapIndex(settings, rig), 0);
  }
}

}  // namespace
}  // namespace nimbrel::model
