/*
 * Checks how the model reacts to a chosen, replaced or cleared input and to settings that have
 * range rules. Readings wait in the fake world's background queue until a test finishes them, so
 * the state can be looked at both before and after a result lands. Most tests choose an input,
 * finish the queue and compare settings; those about workspaces also go through the record on
 * disk. Such a record is written in the background, so a test that reads it back has to wait for
 * the write first.
 */
#include <gtest/gtest.h>

#include "app/model/model_test_support.h"
#include "app/records/workspace_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;

TEST(InputSelection, TheDurationCapFollowsTheVideoLength) {
  struct Case {
    std::int64_t cap;
    std::optional<double> duration;
    std::int64_t expected;
  };
  const Case cases[] = {
      {500, 120.2, 121},             // cut to the rounded-up length
      {0, 120.2, 121},               // an empty cap is filled with the whole video
      {60, 120.2, 60},               // a shorter cap stays
      {-5, std::nullopt, 0},         // no duration yet: negatives read as 0
      {900, std::nullopt, 900},      // no duration: no upper bound
      {0, 0.2, 1},                   // at least one second
  };
  for (const Case& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    fs::path input = world.input("clip.mov", InputKind::standardVideo);
    // Cases without a duration leave the table empty, so the reading brings no length and no upper
    // bound applies.
    if (c.duration) world.durations[input.string()] = *c.duration;
    model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, true);
    model->chooseInput(input);
    world.finishBackgroundWork();
    // Where a length is known, the cap already stands at 121 by now, filled when the duration
    // arrived. The zero case therefore shows that an assigned 0 is turned back into the whole
    // video.
    model->setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, c.cap);
    EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, c.expected) << c.cap;
  }
}

TEST(InputSelection, ADurationArrivingFillsAnEmptyCapAndCutsALongOne) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path input = world.input("clip.mp4", InputKind::standardVideo);
  world.durations[input.string()] = 120.2;
  model->chooseInput(input);  // a new input sets the cap to 0
  // The duration is still queued at this point, so nothing has filled the cap yet.
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 0);
  EXPECT_FALSE(model->inputVideoDurationSeconds());
  world.finishBackgroundWork();
  EXPECT_EQ(model->inputVideoDurationSeconds(), std::optional<double>(120.2));
  EXPECT_EQ(model->maximumVideoDurationSeconds(), std::optional<std::int64_t>(121));
  // Filled although the test never turns super-user mode on: the arrival of a duration does not
  // look at the mode.
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 121);
}

TEST(InputSelection, SharpnessCandidatesStayWithinFiveToThirty) {
  FakeWorld world;
  auto model = makeModel(world);
  // Covers a value below the range, one just above it, both bounds and one inside. The correction
  // is in place as soon as the assignment returns, without any background work.
  for (auto [value, expected] : {std::pair{3, 5}, {31, 30}, {5, 5}, {30, 30}, {17, 17}}) {
    model->setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, value);
    EXPECT_EQ(model->workspaceSettings().sharpnessCandidateCount, expected);
  }
}

TEST(InputSelection, AnOutdatedAnalysisOrDurationIsDropped) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path first = world.input("first", InputKind::imageFolder);
  fs::path second = world.input("second.mp4", InputKind::standardVideo);
  world.durations[second.string()] = 30;
  // The messages tell the two analyses apart, and only the second input has a duration, so a late
  // result of the first would show in either check below.
  world.analyses[first.string()].message = "first";
  world.analyses[second.string()].message = "second";
  model->chooseInput(first);
  EXPECT_EQ(model->inputAnalysis().message, "Analyzing input...");
  model->chooseInput(second);
  // The newer readings finish first; the older ones arrive later and are dropped.
  ASSERT_EQ(world.background.size(), 4u);  // duration and analysis of each input
  // Each input queues its duration before its analysis, so index 3 is the second input's analysis
  // and index 0 the first one's duration. Choosing the second input cancelled the first one's
  // readings.
  for (std::size_t last = 4; last > 0; --last) world.finishBackgroundWorkAt(last - 1);
  EXPECT_EQ(model->inputAnalysis().message, "second");
  EXPECT_EQ(model->inputVideoDurationSeconds(), std::optional<double>(30));
}

// The quit tells the input's readings to stop: they look at their cancel between the stretches of
// their reads, so a large or stalled file does not hold the app's end.
TEST(InputSelection, TheQuitCancelsTheInputsReadings) {
  FakeWorld world;
  auto model = makeModel(world);
  model->chooseInput(world.input("clip.mp4", InputKind::standardVideo));
  world.finishBackgroundWork();
  ASSERT_EQ(world.readingCancels.size(), 2u);  // the duration and the analysis
  // Finishing a reading does not cancel its token, so the change seen after the quit comes from
  // the quit itself.
  for (const tasks::CancelToken& cancel : world.readingCancels) EXPECT_FALSE(cancel.isCancelled());
  model->cancelAllWorkForQuit();
  for (const tasks::CancelToken& cancel : world.readingCancels) EXPECT_TRUE(cancel.isCancelled());
}

TEST(InputSelection, TheFirstAnalysisOfAChosenInputSetsExhaustiveMatching) {
  struct Case {
    InputKind kind;
    bool spherical;
    bool supported;
    bool initial;
    bool expected;
  };
  // Rows that expect a default start from the opposite value, and the others expect their starting
  // value. The last row would end as false if the spherical check were dropped, since its kind
  // alone asks for that.
  const Case cases[] = {
      {InputKind::imageFolder, false, true, false, true},
      {InputKind::standardVideo, false, true, true, false},
      {InputKind::mixedFolder, false, true, true, false},
      {InputKind::sphericalVideo, true, true, true, true},     // left as it is
      {InputKind::unsupported, false, false, false, false},    // left as it is
      {InputKind::mixedFolder, true, true, true, true},        // 360 inside: left as it is
  };
  for (const Case& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    model->setWorkspaceSetting(&WorkspaceSettings::useExhaustiveMatching, c.initial);
    model->chooseInput(world.input("in", c.kind, c.spherical, c.supported));
    EXPECT_TRUE(model->shouldApplyInputKindDefaults());
    world.finishBackgroundWork();
    EXPECT_EQ(model->workspaceSettings().useExhaustiveMatching, c.expected) << records::rawValue(c.kind);
    // The flag is used up even where the setting was left as it is.
    EXPECT_FALSE(model->shouldApplyInputKindDefaults());
  }
}

TEST(InputSelection, ReopeningAWorkspaceAppliesNoInputKindDefault) {
  FakeWorld world;
  fs::path input = world.input("photos", InputKind::imageFolder);
  fs::path workspace;
  {
    auto model = makeModel(world);
    workspace = openWorkspaceWithInput(*model, world, input);
    EXPECT_TRUE(model->workspaceSettings().useExhaustiveMatching);
    // Goes against the image folder default on purpose: if the reopened input's analysis applied
    // that default, the last check would find true.
    model->setWorkspaceSetting(&WorkspaceSettings::useExhaustiveMatching, false);
  }
  auto model = makeModel(world);
  ASSERT_TRUE(model->openWorkspace(workspace));
  world.finishBackgroundWork();
  EXPECT_FALSE(model->workspaceSettings().useExhaustiveMatching);
}

TEST(InputSelection, ClearingTheInputResetsItAndSavesTheRecordWithoutInput) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path input = world.input("clip.mp4", InputKind::standardVideo);
  world.durations[input.string()] = 50;
  fs::path workspace = openWorkspaceWithInput(*model, world, input);
  model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, true);
  // The input's duration has already arrived by now; otherwise the cap would still be 0.
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 50);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  // Makes sure the record did name the input, so its absence further down is the work of the
  // clearing.
  ASSERT_TRUE(records::readWorkspaceMetadata(workspace).inputPath);

  model->chooseInput(std::nullopt);
  EXPECT_EQ(model->inputAnalysis(), (InputAnalysis{InputKind::none, false, false, "Choose an input."}));
  // With no input, both start functions return before they queue a reading.
  EXPECT_TRUE(world.background.empty());
  EXPECT_FALSE(model->inputVideoDurationSeconds());
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 0);
  EXPECT_FALSE(model->activeInputAccess());
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  records::WorkspaceMetadata saved = records::readWorkspaceMetadata(workspace);
  EXPECT_FALSE(saved.inputPath);
  // The emptied cap is saved along with the missing input, so the old 50 does not come back with
  // the record.
  EXPECT_EQ(saved.settings.superUserVideoDurationLimitSeconds, 0);
  EXPECT_EQ(model->extractionStatusMessage(), "Choose an input for this workspace.");
}

TEST(InputSelection, CloudModeFallsBackToLocalOnceTheAnalysisSaysSo) {
  FakeWorld world;
  auto model = makeModel(world);
  // Without any input there is nothing to send: cloud is refused at once.
  model->setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
  EXPECT_EQ(model->workspaceSettings().reconstructionMode.value, ReconstructionMode::local);

  model->chooseInput(world.input("photos", InputKind::imageFolder));
  world.finishBackgroundWork();
  // The photo folder has been analyzed and qualifies, so this time cloud is kept.
  model->setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
  EXPECT_EQ(model->workspaceSettings().reconstructionMode.value, ReconstructionMode::cloud);
  // The new input does not qualify, but its placeholder analysis has kind `none`, which makes the
  // fallback wait.
  model->chooseInput(world.input("single.jpg", InputKind::image, false, false));
  EXPECT_EQ(model->workspaceSettings().reconstructionMode.value,
            ReconstructionMode::cloud);  // analysis pending
  world.finishBackgroundWork();
  EXPECT_EQ(model->workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
}

TEST(InputSelection, TheAppleBackendIsReplacedByColmap) {
  FakeWorld world;
  auto model = makeModel(world);
  // The assignment does go through; the change handler then puts colmap back before the call
  // returns.
  model->setWorkspaceSetting(&WorkspaceSettings::sfmBackend, SfMBackend::apple);
  EXPECT_EQ(model->workspaceSettings().sfmBackend.value, SfMBackend::colmap);
}

TEST(InputSelection, VideoDurationsAreReadOnlyFromVideoFiles) {
  FakeWorld world;
  fs::path folderNamedLikeAVideo = world.temp.path() / "folder.mov";
  // A real directory with a video's ending: the name alone must not be enough for a reading.
  fs::create_directories(folderNamedLikeAVideo);
  auto reader = [](const fs::path&) -> std::optional<double> { return 12.5; };
  EXPECT_FALSE(videoDurationSecondsOf(folderNamedLikeAVideo, reader));
  // This file is never created, so a path that does not exist still reaches the reader. The
  // capital letters show that the case of the ending does not matter.
  EXPECT_EQ(videoDurationSecondsOf(world.temp.path() / "a.MP4", reader), std::optional<double>(12.5));
  EXPECT_EQ(videoDurationSecondsOf(world.temp.path() / "a.m4v", reader), std::optional<double>(12.5));
  EXPECT_FALSE(videoDurationSecondsOf(world.temp.path() / "a.avi", reader));
  // A length of zero, a negative one, an infinite one and a missing one all have to come out as no
  // duration.
  for (std::optional<double> bad : {std::optional<double>(0), std::optional<double>(-1),
                                    std::optional<double>(INFINITY), std::optional<double>()}) {
    EXPECT_FALSE(videoDurationSecondsOf(world.temp.path() / "a.mov",
                                        [bad](const fs::path&) { return bad; }));
  }
  // A reader that throws must also end as no duration, without the exception reaching the caller.
  EXPECT_FALSE(videoDurationSecondsOf(world.temp.path() / "a.mov", [](const fs::path&) -> std::optional<double> {
    throw std::runtime_error("cannot open");
  }));
}

TEST(InputSelection, AnInputChangeIsRefusedWhileAStepRuns) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path first = world.input("first", InputKind::imageFolder);
  fs::path workspace = openWorkspaceWithInput(*model, world, first);
  // Marks extraction as running without doing any of its work; the handle is needed again to end
  // it.
  TaskHandlePointer task = ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::extraction);
  model->chooseInput(world.input("second", InputKind::imageFolder));
  EXPECT_EQ(model->inputPath(), std::optional<Path>(first));
  EXPECT_TRUE(model->isShowingError());
  EXPECT_EQ(model->errorMessage(), "Stop the running step before choosing another input.");
  // A refused choice must not start readings either, besides leaving the path alone.
  EXPECT_TRUE(world.background.empty());
  ModelTestAccess{*model}.endWorkspaceTask(WorkspaceTask::extraction, task);
  // The same kind of change is accepted once the step has ended, here by clearing the input.
  model->chooseInput(std::nullopt);
  EXPECT_FALSE(model->inputPath());
}

}  // namespace
}  // namespace nimbrel::model
