#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/base/number_text.h"
#include "app/model/model_test_support.h"
#include "app/model/status_texts.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using testing::FakeWorld;
using testing::makeModel;
using testing::openWorkspaceWithInput;
using trainer::SplatConversionPhase;
namespace fs = std::filesystem;

const std::string dot = " \u00b7 ";

TEST(StatusTexts, DurationsAndRemainingTimes) {
  const std::pair<double, const char*> durations[] = {
      {0.2, "1s"},     {59.4, "59s"},  {59.5, "1m"},      {61, "1m 1s"},
      {3599.6, "1h"},  {3725, "1h 2m"}, {7260, "2h 1m"},   {-3, "1s"}};
  for (auto [seconds, text] : durations) EXPECT_EQ(formatDuration(seconds), text) << seconds;
  const std::pair<double, const char*> remaining[] = {
      {-5, "0s"}, {0, "0s"},     {59, "59s"},      {59.2, "1m"},     {61, "2m"},
      {90, "2m"}, {3600, "1h"},  {3601, "1h 1m"},  {5400, "1h 30m"}};
  for (auto [seconds, text] : remaining) EXPECT_EQ(formatRemainingTime(seconds), text) << seconds;
  EXPECT_EQ(appendRuntimeMemoryText("RAM 2 GB", "Working", true), "Working" + dot + "RAM 2 GB");
  EXPECT_EQ(appendRuntimeMemoryText("RAM 2 GB", "Working", false), "Working");
  EXPECT_EQ(appendRuntimeMemoryText(std::string(), "Working", true), "Working");
  EXPECT_EQ(appendRuntimeMemoryText(std::nullopt, "Working", true), "Working");
}

TEST(StatusTexts, PromptAndInputLine) {
  FakeWorld world;
  auto model = makeModel(world);
  EXPECT_EQ(model->workspacePromptText(), "Choose a workspace to begin.");
  ASSERT_TRUE(model->createWorkspace("Garden"));
  EXPECT_EQ(model->workspacePromptText(), "Choose an input for this workspace.");
  fs::path clip = world.input("clip.mp4", InputKind::standardVideo);
  world.durations[clip.string()] = 125;
  model->chooseInput(clip);
  world.finishBackgroundWork();
  EXPECT_EQ(model->workspacePromptText(), "Input ok");
  EXPECT_EQ(model->inputVideoDurationText(), "Input ok" + dot + "2m 5s");
  EXPECT_EQ(model->maximumVideoDurationSeconds(), std::optional<std::int64_t>(125));

  fs::path folder = world.input("photos", InputKind::imageFolder);
  model->chooseInput(folder);
  world.finishBackgroundWork();
  EXPECT_EQ(model->inputVideoDurationText(), "Input ok");
  EXPECT_EQ(model->preparationTimeEstimateText(),
            std::optional<std::string>("Image folders are capped by resolution and converted to JPEG"));
}

struct EstimateFixture {
  FakeWorld world;
  std::unique_ptr<NimbrelStudioModel> model = makeModel(world);

  void video(const char* name, InputKind kind, bool spherical, std::optional<double> seconds) {
    fs::path clip = world.input(name, kind, spherical);
    if (seconds) world.durations[clip.string()] = *seconds;
    openWorkspaceWithInput(*model, world, clip);
  }
};

TEST(StatusTexts, FlatVideoEstimates) {
  EstimateFixture f;
  f.video("clip.mp4", InputKind::standardVideo, false, 100);
  f.model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                               records::StandardVideoFramesPerSecond::four);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, 10);
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, false);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: ~58s"));
  // People masks add 0.4 s a frame: 58 + 160 s.
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, true);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: ~4m"));
  // Candidate counts outside 5 ... 30 count as the nearest end.
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, false);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, 31);
  std::optional<std::string> at31 = f.model->preparationTimeEstimateText();
  f.model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, 30);
  EXPECT_EQ(f.model->preparationTimeEstimateText(), at31);
}

TEST(StatusTexts, ATinyVideoNeedsAtLeastOneSecond) {
  EstimateFixture f;
  f.video("short.mp4", InputKind::standardVideo, false, 0.5);
  f.model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                               records::StandardVideoFramesPerSecond::three);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, 5);
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, false);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: ~1s"));
}

TEST(StatusTexts, SphericalVideoEstimates) {
  EstimateFixture f;
  f.video("pano.mp4", InputKind::sphericalVideo, true, 60);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sphericalFramesPerSecond,
                               records::SphericalFramesPerSecond::three);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sphericalPoseCount, records::SphericalPoseCount::sixteen);
  f.model->setWorkspaceSetting(&WorkspaceSettings::preparedSphericalResolutionLimit,
                               records::PreparedSphericalResolutionLimit::detail1024);
  f.model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, 10);
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, false);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: ~6m"));
  f.model->setWorkspaceSetting(&WorkspaceSettings::maskPeopleIn360, true);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: ~11m"));
}

TEST(StatusTexts, EstimateNotesByInputKind) {
  EstimateFixture f;
  f.video("mixed", InputKind::mixedFolder, true, std::nullopt);
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>(
                "Estimated prepare time appears while folder videos are prepared"));
  fs::path unread = f.world.input("unread.mp4", InputKind::standardVideo);
  f.model->chooseInput(unread);
  f.world.finishBackgroundWork();
  EXPECT_EQ(f.model->preparationTimeEstimateText(),
            std::optional<std::string>("Estimated prepare time: reading input duration"));
  fs::path odd = f.world.input("odd.txt", InputKind::unsupported, false, false);
  f.model->chooseInput(odd);
  f.world.finishBackgroundWork();
  EXPECT_FALSE(f.model->preparationTimeEstimateText());
}

TEST(StatusTexts, CapNoteOnlyWhenTheVideoIsLongerThanTheLimit) {
  // Five frames per second at the full frame size: a budget of 1,000 s.
  EstimateFixture f;
  f.video("long.mp4", InputKind::standardVideo, false, 1000);
  f.model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                               records::StandardVideoFramesPerSecond::five);
  f.model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFrameResolutionLimit,
                               records::StandardVideoFrameResolutionLimit::full2048);
  EXPECT_FALSE(f.model->videoDurationCapText());
  ModelTestAccess{*f.model}.setInputVideoDurationSeconds(1000.5);
  EXPECT_EQ(f.model->videoDurationCapText(),
            std::optional<std::string>("Video will be capped at 16m 40s"));
}

TEST(StatusTexts, ExtractionLineAndButton) {
  FakeWorld world;
  auto model = makeModel(world);
  ModelTestAccess{*model}.setExtractionStatusMessage("Extracting frames");
  ModelTestAccess{*model}.setExtractionRuntimeMemoryText("RAM 1 GB");
  ModelTestAccess{*model}.setExtractionState(WorkspaceStepState::running());
  ModelTestAccess{*model}.setExtractionProgress(0);
  EXPECT_EQ(model->extractionStatusText(), "Extracting frames" + dot + "RAM 1 GB");
  ModelTestAccess{*model}.setExtractionProgress(0.1);
  EXPECT_EQ(model->extractionStatusText(),
            "Extracting frames" + dot + "Estimating time remaining" + dot + "RAM 1 GB");
  ModelTestAccess{*model}.setExtractionEstimatedRemainingSeconds(61);
  EXPECT_EQ(model->extractionStatusText(),
            "Extracting frames" + dot + "About 2m remaining" + dot + "RAM 1 GB");
  ModelTestAccess{*model}.setExtractionState(WorkspaceStepState::valid());
  EXPECT_EQ(model->extractionStatusText(), "Extracting frames");

  const std::pair<WorkspaceStepState, const char*> titles[] = {
      {WorkspaceStepState::missing(), "Extract Images"},
      {WorkspaceStepState::running(), "Extract Images"},
      {WorkspaceStepState::valid(), "Extracted Ready"},
      {WorkspaceStepState::stale(), "Rebuild Extracted"},
      {WorkspaceStepState::failed("x"), "Retry Extraction"}};
  for (const auto& [state, title] : titles) {
    ModelTestAccess{*model}.setExtractionState(state);
    EXPECT_EQ(model->extractionButtonTitle(), title);
  }
}

TEST(StatusTexts, SfMStepRows) {
  FakeWorld world;
  auto model = makeModel(world);
  SfMStepElapsedMap elapsed = model->sfmStepElapsedSeconds();
  elapsed[SfMStepKind::features] = 75;
  ModelTestAccess{*model}.setSfmStepElapsedSeconds(elapsed);
  ModelTestAccess{*model}.setRunningSfMStep(SfMStepKind::matching);
  ModelTestAccess{*model}.setSfmRuntimeMemoryText("RAM 3 GB");
  EXPECT_EQ(model->sfmStepDetailText(SfMStepKind::features), std::optional<std::string>("Elapsed: 1m 15s"));
  EXPECT_EQ(model->sfmStepDetailText(SfMStepKind::matching),
            std::optional<std::string>("Elapsed: --" + dot + "RAM 3 GB"));
  EXPECT_FALSE(model->sfmStepDetailText(SfMStepKind::sparseModel));

  const std::pair<WorkspaceStepState, const char*> titles[] = {
      {WorkspaceStepState::missing(), "Run"},      {WorkspaceStepState::valid(), "Rebuild"},
      {WorkspaceStepState::stale(), "Rebuild"},    {WorkspaceStepState::running(), "Running"},
      {WorkspaceStepState::failed("x"), "Retry"}};
  for (const auto& [state, title] : titles) {
    ModelTestAccess{*model}.setSfmStepStates({{SfMStepKind::features, state}});
    EXPECT_EQ(model->sfmStepButtonTitle(SfMStepKind::features), title);
  }
  EXPECT_EQ(model->sfmStepButtonTitle(SfMStepKind::matching), "Run");
}

TEST(StatusTexts, SplatLine) {
  base::setDefaultNumberLocale("en_US");
  FakeWorld world;
  auto model = makeModel(world);
  ModelTestAccess{*model}.setConversionStatusMessage("Loading dataset");
  ModelTestAccess{*model}.setSplatState(SplatWorkflowState::running());
  ModelTestAccess{*model}.setSplatRuntimeMemoryText("RAM 5 GB");
  EXPECT_EQ(model->splatStatusText(), "Loading dataset" + dot + "RAM 5 GB");
  ModelTestAccess{*model}.setSplatConversionPhase(SplatConversionPhase::training);
  ModelTestAccess{*model}.setSplatCurrentIteration(1500);
  ModelTestAccess{*model}.setSplatTotalIterations(1000);
  EXPECT_EQ(model->splatStatusText(), "Training splats 1,500 / 1,500" + dot +
                                          "Estimating time remaining" + dot + "RAM 5 GB");
  ModelTestAccess{*model}.setSplatLiveCount(1234567);
  ModelTestAccess{*model}.setSplatEstimatedRemainingSeconds(3601);
  ModelTestAccess{*model}.setSplatConversionPhase(SplatConversionPhase::refining);
  EXPECT_EQ(model->splatStatusText(), "Refining splats 1,500 / 1,500" + dot +
                                          "Splat Count 1,234,567" + dot + "About 1h 1m remaining" +
                                          dot + "RAM 5 GB");
  ModelTestAccess{*model}.setIsStopAndExportRequested(true);
  EXPECT_EQ(model->splatStatusText(), "Refining splats 1,500 / 1,500" + dot +
                                          "Splat Count 1,234,567" + dot +
                                          "Stopping after current step" + dot + "RAM 5 GB");
  ModelTestAccess{*model}.setSplatConversionPhase(SplatConversionPhase::exporting);
  EXPECT_EQ(model->splatStatusText(), "Exporting latest splats" + dot + "RAM 5 GB");
  ModelTestAccess{*model}.setSplatState(SplatWorkflowState::complete());
  EXPECT_EQ(model->splatStatusText(), "Loading dataset");
  base::setDefaultNumberLocale("C");
}


// ---- The same texts over snapshots --------------------------------------------------------------

TEST(StatusTextsOfASnapshot, ThePreparationEstimateCountsOnlyTheSecondsThatAreProcessed) {
  using records::PreparedSphericalResolutionLimit;
  using records::SphericalFramesPerSecond;
  using records::SphericalPoseCount;
  using records::StandardVideoFramesPerSecond;
  struct Case {
    const char* name;
    records::InputAnalysis input;
    std::optional<double> processedSeconds;
    bool maskPeople;
    std::optional<std::string> text;
  };
  const records::InputAnalysis flat{InputKind::standardVideo, false, true, "Input ok"};
  const records::InputAnalysis pano{InputKind::sphericalVideo, true, true, "Input ok"};
  const Case cases[] = {
      // 400 frames of 10 candidates: 0.025 s a frame and 0.012 s a candidate.
      {"flat, cut to 100 of 1,000 s", flat, 100, false, "Estimated prepare time: ~58s"},
      // People masks add 0.4 s a frame, even outside 360 input.
      {"flat with people masks", flat, 100, true, "Estimated prepare time: ~4m"},
      // 180 frames of 16 views at 1024 pixels.
      {"360, cut to 60 of 1,000 s", pano, 60, false, "Estimated prepare time: ~6m"},
      {"duration not read yet", flat, std::nullopt, false,
       "Estimated prepare time: reading input duration"},
      {"unsupported video", {InputKind::standardVideo, false, false, "No"}, 100, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.inputPath = fs::path("/clips/clip.mp4");
    s.inputAnalysis = c.input;
    s.inputVideoDurationSeconds = 1000;
    s.processedVideoDurationSeconds = c.processedSeconds;
    s.settings.standardVideoFramesPerSecond = StandardVideoFramesPerSecond::four;
    s.settings.sphericalFramesPerSecond = SphericalFramesPerSecond::three;
    s.settings.sphericalPoseCount = SphericalPoseCount::sixteen;
    s.settings.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::detail1024;
    s.settings.sharpnessCandidateCount = 10;
    s.settings.maskPeopleIn360 = c.maskPeople;
    EXPECT_EQ(preparationTimeEstimateText(s), c.text) << c.name;
  }
  ModelState noInput;
  noInput.inputAnalysis = flat;
  noInput.processedVideoDurationSeconds = 100;
  EXPECT_FALSE(preparationTimeEstimateText(noInput));
}

TEST(StatusTextsOfASnapshot, TheCapNoteAllowsAMillisecondOverTheLimit) {
  struct Case {
    std::optional<double> duration, limit;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {100, 100, std::nullopt},
      {100.0009, 100, std::nullopt},
      {100.002, 100, "Video will be capped at 1m 40s"},
      {4000, 3599.6, "Video will be capped at 1h"},
      {100, std::nullopt, std::nullopt},
      {std::nullopt, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.inputVideoDurationSeconds = c.duration;
    s.videoProcessingDurationLimitSeconds = c.limit;
    EXPECT_EQ(videoDurationCapText(s), c.text) << c.duration.value_or(-1);
  }
}

TEST(StatusTextsOfASnapshot, ACompletedRunSaysWhereStopAndExportEndedIt) {
  base::setDefaultNumberLocale("en_US");
  struct Case {
    SplatWorkflowState state;
    std::int64_t current, total;
    const char* text;
  };
  const Case cases[] = {
      {SplatWorkflowState::complete(), 1500, 30000, "Completed (stopped at step 1,500 of 30,000)"},
      {SplatWorkflowState::complete(), 30000, 30000, "Completed"},
      {SplatWorkflowState::complete(), 0, 30000, "Completed"},
      {SplatWorkflowState::running(), 1500, 30000, "Completed"},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.splatState = c.state;
    s.splatCurrentIteration = c.current;
    s.splatTotalIterations = c.total;
    EXPECT_EQ(splatCompletedText(s), c.text) << c.current;
  }
  base::setDefaultNumberLocale("C");
}

}  // namespace
}  // namespace nimbrel::model
