/*
 * Checks the settings snapshot the model reports for several kinds of input, and the duration
 * limits that feed it. The model-based tests build a fake world and a model, choose an input and
 * let the background work finish, because the input's kind comes from the analysis that runs there
 * and no snapshot exists before it. The expected limits are fixed numbers in the case tables, so a
 * change to a frame budget has to be matched there. The last test calls the helper that picks the
 * smaller limit directly, without a model.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/model/model_test_support.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using records::InputKind;

// The snapshot needs both an input path and an analysed kind other than none. Choosing the input
// gives only the path, so the second check still finds nothing until the analysis has been
// delivered.
TEST(ExtractionSnapshot, ThereIsNoneWithoutAnAnalysedInput) {
  FakeWorld world;
  auto model = makeModel(world);
  EXPECT_FALSE(model->currentExtractionSettings());
  model->chooseInput(world.input("photos", InputKind::imageFolder));
  EXPECT_FALSE(model->currentExtractionSettings());  // analysis pending
  world.finishBackgroundWork();
  EXPECT_TRUE(model->currentExtractionSettings());
  // An unsupported input still has a snapshot.
  model->chooseInput(world.input("x.txt", InputKind::unsupported, false, false));
  // The unsupported kind is not the none kind, so a snapshot is made. Turning such an input away
  // is left to the start of a run, which looks at the analysis's own supported flag.
  world.finishBackgroundWork();
  EXPECT_TRUE(model->currentExtractionSettings());
}

TEST(ExtractionSnapshot, AnImageFolderRecordsItsProfileAndNoVideoValues) {
  FakeWorld world;
  world.imageFolderMaximum = 2000;
  auto model = makeModel(world);
  fs::path input = world.input("photos", InputKind::imageFolder);
  // Five is set so that the 4 expected below can only be the fixed value. The frame rate setting
  // is copied for standard videos and mixed folders alone, so changing it leaves the snapshot of
  // an image folder as it was.
  model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                             records::StandardVideoFramesPerSecond::five);
  // The flat background mask is passed on only when the input is supported and not spherical, so
  // this also shows that a photo folder counts as flat input.
  model->setWorkspaceSetting(&WorkspaceSettings::maskBackgroundInFlatInput, true);
  model->chooseInput(input);
  world.finishBackgroundWork();
  auto s = model->currentExtractionSettings();
  ASSERT_TRUE(s);
  // The snapshot stores the standardized path, so this equality relies on the fake world handing
  // out a path that standardizing leaves unchanged.
  EXPECT_EQ(s->inputPath, input.string());
  EXPECT_EQ(s->inputKind, InputKind::imageFolder);
  EXPECT_EQ(s->standardVideoFramesPerSecond, 4);
  EXPECT_FALSE(s->standardVideoFrameMaxDimension);
  EXPECT_FALSE(s->maximumVideoDurationSeconds);
  EXPECT_FALSE(s->standardVideoMaximumDurationSeconds);
  EXPECT_FALSE(s->sphericalVideoMaximumDurationSeconds);
  EXPECT_EQ(s->imageFolderMaxImageCount, std::optional<std::int64_t>(2000));
  EXPECT_TRUE(s->maskBackgroundInFlatInput);
  EXPECT_EQ(s->videoInputMode, "auto");
  EXPECT_FALSE(s->sfmSampleLimit);
  // The candidate count and the spherical size are copied whatever the input kind. This test sets
  // neither, so both numbers are the defaults, and a new default has to be changed here too.
  EXPECT_EQ(s->sharpnessCandidateCount, 25);
  EXPECT_EQ(s->sphericalSize, 1024);
}

// The image folder's profile comes with the analysis, read off the UI thread: neither the UI
// thread's taking of the analysis nor the snapshot reads a file. The folder changes between the
// analysis's reads and the UI thread's turn, so a read there gives another profile; and the
// snapshot keeps the profile when the folder can no longer be read.
TEST(ExtractionSnapshot, AnImageFoldersProfileIsReadWithTheAnalysisNotByTheSnapshot) {
  FakeWorld world;
  const ModelServices production = productionModelServices();
  const fs::path photos = world.temp.path() / "photos";
  fs::create_directories(photos);
  const auto writePhoto = [&](int i, int width) {
    // A failed assertion in here leaves only the lambda, and the test itself goes on.
    ASSERT_TRUE(cv::imwrite((photos / ("IMG_" + std::to_string(i) + ".png")).string(),
                            cv::Mat(6, width, CV_8UC1, cv::Scalar(9))));
  };
  for (int i = 0; i < 25; ++i) writePhoto(i, i == 7 ? 2100 : 8);  // one photo of the "2K" profile
  ModelServices services = world.services();
  // Only the analysis is the real one, since it has to read the photos from disk; the other
  // services stay fake. The model is built by hand on the next line so that it gets this mixed
  // set.
  services.analyzeInput = production.analyzeInput;
  auto model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, services);
  model->chooseInput(photos);
  // Runs the analysis but leaves its result waiting for the UI thread. That opens the gap in which
  // the next line changes the folder, and processing the events then delivers the result.
  world.runBackgroundWorkOnly();
  writePhoto(7, 8);  // now a "lower resolution" folder
  QCoreApplication::processEvents();
  ASSERT_EQ(model->inputAnalysis().kind, InputKind::imageFolder);
  const auto s = model->currentExtractionSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->imageFolderMaxImageCount, std::optional<std::int64_t>(2000));  // "2K", as analysed
  // With the folder gone, a snapshot that read the files again could not arrive at 2000, so the
  // value must come from what the model kept.
  fs::remove_all(photos);
  const auto unreadable = model->currentExtractionSettings();
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->imageFolderMaxImageCount, std::optional<std::int64_t>(2000));
}

TEST(ExtractionSnapshot, OrdinaryVideoBudgetsAndTheSuperUserCap) {
  struct Case {
    records::StandardVideoFramesPerSecond fps;
    records::StandardVideoFrameResolutionLimit resolution;
    bool superUser;
    std::int64_t cap;
    double expectedLimit;
  };
  using FPS = records::StandardVideoFramesPerSecond;
  using Res = records::StandardVideoFrameResolutionLimit;
  // The limit is the frame budget divided by the frame rate, held to 1800 s, then lowered by the
  // cap if there is one. Full resolution allows 5000 frames, so 5000 / 4 = 1250 and 5000 / 5 =
  // 1000. The detail setting allows 10000, and 10000 / 3 is about 3333, which is held to 1800.
  const Case cases[] = {
      {FPS::four, Res::full2048, false, 0, 1250},
      {FPS::three, Res::detail1024, false, 0, 1800},
      {FPS::four, Res::full2048, true, 600, 600},
      {FPS::three, Res::detail1024, true, 0, 900},  // cap 0: the video's 900 s
      {FPS::five, Res::full2048, false, 600, 1000},  // without super-user mode the cap plays no part
  };
  for (const Case& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    fs::path input = world.input("clip.mp4", InputKind::standardVideo);
    // The duration is looked up by path, so it has to be in place before the input is chosen and
    // analysed.
    world.durations[input.string()] = 900;
    model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond, c.fps);
    model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFrameResolutionLimit, c.resolution);
    model->chooseInput(input);
    world.finishBackgroundWork();
    // The super-user settings come after the analysis because a cap of 0 stands for the video's
    // own length, which is unknown until then. The check below expects the stored setting to have
    // become 900.
    model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, c.superUser);
    model->setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, c.cap);
    if (c.superUser && c.cap == 0) {
      EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 900);
    }
    auto s = model->currentExtractionSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->maximumVideoDurationSeconds, std::optional<double>(c.expectedLimit));
    EXPECT_EQ(s->standardVideoMaximumDurationSeconds, std::optional<double>(c.expectedLimit));
    EXPECT_EQ(s->standardVideoFrameMaxDimension, std::optional<std::int64_t>(records::rawValue(c.resolution)));
    EXPECT_EQ(s->standardVideoFramesPerSecond, records::rawValue(c.fps));
    // Compared with the model's stored value and not with the case's cap, because the two differ
    // where 0 was replaced by 900.
    EXPECT_EQ(s->superUserVideoDurationLimitSeconds, model->workspaceSettings().superUserVideoDurationLimitSeconds);
    // The processed length is the shorter of the 900 s video and the limit: 600 in the third case,
    // 900 in the others.
    EXPECT_EQ(model->processedVideoDurationSeconds(), std::optional<double>(std::min(900.0, c.expectedLimit)));
  }
}

TEST(ExtractionSnapshot, SphericalBudgets) {
  struct Case {
    records::SphericalPoseCount poses;
    records::SphericalFramesPerSecond fps;
    records::PreparedSphericalResolutionLimit size;
    double budget;
  };
  // Eight poses at two frames a second make 16 views a second, so 900 s hold 14400 views. Sixteen
  // poses at four make 64 a second, and 112.5 s at the larger size hold 7200.
  const Case cases[] = {
      {records::SphericalPoseCount::eight, records::SphericalFramesPerSecond::two,
       records::PreparedSphericalResolutionLimit::detail1024, 900},
      {records::SphericalPoseCount::sixteen, records::SphericalFramesPerSecond::four,
       records::PreparedSphericalResolutionLimit::full1600, 112.5},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    auto model = makeModel(world);
    model->setWorkspaceSetting(&WorkspaceSettings::sphericalPoseCount, c.poses);
    model->setWorkspaceSetting(&WorkspaceSettings::sphericalFramesPerSecond, c.fps);
    model->setWorkspaceSetting(&WorkspaceSettings::preparedSphericalResolutionLimit, c.size);
    model->chooseInput(world.input("pano.mp4", InputKind::sphericalVideo, true));
    world.finishBackgroundWork();
    EXPECT_DOUBLE_EQ(model->sphericalBudgetSeconds(), c.budget);
    auto s = model->currentExtractionSettings();
    ASSERT_TRUE(s);
    // Super-user mode is not switched on here, so there is no cap and the budget reaches both
    // fields unchanged. The standard video field stays empty because it is filled only for
    // standard videos and mixed folders.
    EXPECT_EQ(s->sphericalVideoMaximumDurationSeconds, std::optional<double>(c.budget));
    EXPECT_EQ(s->maximumVideoDurationSeconds, std::optional<double>(c.budget));
    EXPECT_FALSE(s->standardVideoMaximumDurationSeconds);
    EXPECT_FALSE(s->maskBackgroundInFlatInput);
  }
}

TEST(ExtractionSnapshot, TheFingerprintIsStableAndFollowsTheSettings) {
  FakeWorld world;
  auto model = makeModel(world);
  model->chooseInput(world.input("clip.mp4", InputKind::standardVideo));
  world.finishBackgroundWork();
  std::string first = model->currentExtractionSettings()->fingerprint();
  EXPECT_EQ(model->currentExtractionSettings()->fingerprint(), first);
  model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                             records::StandardVideoFramesPerSecond::five);
  EXPECT_NE(model->currentExtractionSettings()->fingerprint(), first);
  model->setWorkspaceSetting(&WorkspaceSettings::standardVideoFramesPerSecond,
                             records::StandardVideoFramesPerSecond::four);
  // Going back to four must give the first fingerprint again, so it depends on the values and not
  // on how often they changed. It also relies on four being the default, as the first fingerprint
  // was taken before any change.
  EXPECT_EQ(model->currentExtractionSettings()->fingerprint(), first);
  // A setting that preparation of this input does not use leaves it alone.
  model->setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping, false);
  EXPECT_EQ(model->currentExtractionSettings()->fingerprint(), first);
}

// Absent, zero, negative, NaN and infinite values are all passed over, and the result is empty
// when nothing usable is left. A missing cap therefore never hides the other limit.
TEST(ExtractionSnapshot, SmallestPositive) {
  const double nan = std::nan("");
  EXPECT_EQ(smallestPositive(3, 2), std::optional<double>(2));
  EXPECT_EQ(smallestPositive(std::nullopt, 5), std::optional<double>(5));
  EXPECT_EQ(smallestPositive(0, -1), std::nullopt);
  EXPECT_EQ(smallestPositive(nan, INFINITY), std::nullopt);
  EXPECT_EQ(smallestPositive(nan, 7), std::optional<double>(7));
  EXPECT_EQ(smallestPositive(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::model
