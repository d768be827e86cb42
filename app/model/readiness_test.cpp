#include <gtest/gtest.h>

#include "app/model/model_test_support.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;

TEST(Readiness, AvailabilityFollowsTheInputKind) {
  struct Case {
    const char* name;
    InputKind kind;
    bool spherical;
    bool superUser;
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
    FakeWorld world;
    auto model = makeModel(world);
    model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, c.superUser);
    model->setInputPath(world.input("in", c.kind, c.spherical, c.kind != InputKind::image));
    world.finishBackgroundWork();
    EXPECT_EQ(model->isSphericalColmapMaxAvailable(), c.sphericalMax) << c.name;
    EXPECT_EQ(model->isHighFeatureSensitivityAvailable(), c.highSensitivity) << c.name;
    EXPECT_EQ(model->isExhaustiveMatchingAvailable(), c.exhaustive) << c.name;
    EXPECT_EQ(model->isVideoDurationCapAvailable(), c.durationCap) << c.name;
    EXPECT_EQ(model->hasStandardVideoInput(), c.standardVideo) << c.name;
    EXPECT_EQ(model->isSphericalInput(), c.sphericalInput) << c.name;
    EXPECT_EQ(model->isCloudReconstructionInput(), c.cloud) << c.name;
  }
}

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
    FakeWorld world;
    auto model = makeModel(world);
    model->setInputPath(world.input("photos", InputKind::imageFolder));
    world.finishBackgroundWork();
    records::ExtractionMetadata record;
    record.copiedImageCount = c.images - 1;
    record.extractedFrameCount = 1;
    record.settings.superUserModeEnabled = c.superUser;
    record.settings.sphericalSize = c.size;
    model->setExtractionMetadata(record);
    model->setExtractionState(WorkspaceStepState::valid());
    EXPECT_EQ(model->cloudImageLimitMessage().has_value(), c.message) << c.images;
    EXPECT_EQ(model->cloudImageLimitMessage(),
              c.message ? std::optional<std::string>("Number of images exceed the max limit")
                        : std::nullopt);
    // Not valid any more: no message.
    model->setExtractionState(WorkspaceStepState::stale());
    EXPECT_FALSE(model->cloudImageLimitMessage());
  }
}

TEST(Readiness, StepActionsFollowTheStatesAndTheRunningTasks) {
  FakeWorld world;
  auto model = makeModel(world);
  EXPECT_FALSE(model->canExtractImages());
  EXPECT_FALSE(model->canRunAllSteps());
  openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  model->setColmapExecutablePath(Path("/usr/bin/colmap"));
  EXPECT_TRUE(model->canExtractImages());
  EXPECT_TRUE(model->canRunAllSteps());
  EXPECT_FALSE(model->canRunLocalReconstruction());  // images not prepared
  EXPECT_FALSE(model->canRunSfM());

  // Everything complete in local mode: nothing left to do.
  model->setExtractionMetadata(records::ExtractionMetadata{});
  model->setExtractionState(WorkspaceStepState::valid());
  model->setSfmState(WorkspaceStepState::valid());
  model->setSfmMetadata(records::SFMMetadata{});
  model->setSplatState(SplatWorkflowState::complete());
  EXPECT_FALSE(model->canExtractImages());
  EXPECT_FALSE(model->canRunAllSteps());
  EXPECT_FALSE(model->canRunLocalReconstruction());
  EXPECT_FALSE(model->canRunSplatConversion());
  EXPECT_TRUE(model->canRunSfM());
  // A failed splat run leaves something to do.
  model->setSplatState(SplatWorkflowState::failed("Trainer failed"));
  EXPECT_TRUE(model->canRunAllSteps());
  EXPECT_TRUE(model->canRunLocalReconstruction());
  EXPECT_TRUE(model->canRunSplatConversion());
  // Without COLMAP the backend refuses.
  model->setColmapExecutablePath(std::nullopt);
  EXPECT_EQ(model->sfmBackendUnavailableMessage(), std::optional<std::string>("COLMAP not found."));
  EXPECT_FALSE(model->canRunAllSteps());
  EXPECT_FALSE(model->canRunSfM());
  model->setColmapExecutablePath(Path("/usr/bin/colmap"));

  // While any step runs, every action is off and a step request explains why.
  for (WorkspaceTask task : {WorkspaceTask::extraction, WorkspaceTask::sfm, WorkspaceTask::cloudUpload,
                             WorkspaceTask::conversion, WorkspaceTask::runAll,
                             WorkspaceTask::localReconstruction}) {
    TaskHandlePointer handle = model->beginWorkspaceTask(task);
    EXPECT_FALSE(model->canRunAllSteps());
    EXPECT_FALSE(model->canRunLocalReconstruction());
    EXPECT_FALSE(model->canRunSplatConversion());
    EXPECT_FALSE(model->canRunSfMStep(SfMStepKind::features));
    model->endWorkspaceTask(task, handle);
  }
}

TEST(Readiness, SfMStepsNeedTheirPredecessorAndItsRecord) {
  FakeWorld world;
  auto model = makeModel(world);
  openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  model->setColmapExecutablePath(Path("/usr/bin/colmap"));
  std::vector<std::vector<SfMStepKind>> started;
  model->setSfMTaskStarter([&](const std::vector<SfMStepKind>& steps) { started.push_back(steps); });

  model->requestSfMStep(SfMStepKind::features);
  EXPECT_EQ(model->errorMessage(), "Extract images before running SFM.");
  EXPECT_TRUE(started.empty());

  model->setExtractionMetadata(records::ExtractionMetadata{});
  model->setExtractionState(WorkspaceStepState::valid());
  model->setIsShowingError(false);
  model->requestSfMStep(SfMStepKind::features);
  EXPECT_FALSE(model->isShowingError());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::vector<SfMStepKind>{SfMStepKind::features});

  // Features valid but their record not loaded: matching may not run.
  model->setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::valid(), 1, "");
  EXPECT_FALSE(model->canRunSfMStep(SfMStepKind::matching));
  model->requestSfMStep(SfMStepKind::matching);
  EXPECT_EQ(model->errorMessage(), "Run feature extraction before feature matching.");
  model->setSfmFeatureMetadata(records::SFMFeatureMetadata{});
  EXPECT_TRUE(model->canRunSfMStep(SfMStepKind::matching));
  EXPECT_FALSE(model->canRunSfMStep(SfMStepKind::sparseModel));
  model->requestSfMStep(SfMStepKind::sparseModel);
  EXPECT_EQ(model->errorMessage(), "Run feature matching before building the sparse model.");

  TaskHandlePointer running = model->beginWorkspaceTask(WorkspaceTask::runAll);
  model->requestSfMStep(SfMStepKind::features);
  EXPECT_EQ(model->errorMessage(), "Feature extraction is not ready to run.");
  EXPECT_EQ(started.size(), 1u);
  model->endWorkspaceTask(WorkspaceTask::runAll, running);

  model->setWorkspaceSetting(&WorkspaceSettings::sfmBackend,
                             SfMBackend::apple);  // never stays: the observer puts colmap back
  EXPECT_EQ(model->sfmBackendUnavailableMessage(), std::nullopt);
}

TEST(Readiness, CloudModeRunsNothingLocally) {
  FakeWorld world;
  auto model = makeModel(world);
  openWorkspaceWithInput(*model, world, world.input("photos", InputKind::imageFolder));
  model->setColmapExecutablePath(Path("/usr/bin/colmap"));
  model->setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
  ASSERT_EQ(model->workspaceSettings().reconstructionMode.value, ReconstructionMode::cloud);
  model->setExtractionState(WorkspaceStepState::valid());
  EXPECT_FALSE(model->canRunAllSteps());
  EXPECT_FALSE(model->canRunLocalReconstruction());
}

}  // namespace
}  // namespace nimbrel::model
