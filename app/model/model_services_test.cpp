#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <QSettings>
#include <fcntl.h>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/base/test_support.h"
#include "app/model/model_services.h"
#include "app/platform/media/test_video_writer.h"

namespace nimbrel::model {
namespace {

namespace fs = std::filesystem;

TEST(ProductionServices, TheRecentListIsKeptInTheUserSettingsUnderItsKey) {
  // HOME and XDG_CONFIG_HOME point into the test's temporary folder (see the test main).
  ModelServices services = productionModelServices();
  const std::string bytes = R"([{"name":"A","path":"\/x\/A_NimbrelStudio"}])";
  services.saveRecentWorkspacesData(bytes);
  EXPECT_EQ(services.loadRecentWorkspacesData(), std::optional<std::string>(bytes));
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Nimbrel", "NimbrelStudio");
  EXPECT_EQ(settings.value(recentWorkspacesSettingsKey).toByteArray().toStdString(), bytes);
  settings.remove(recentWorkspacesSettingsKey);
  settings.sync();
  EXPECT_FALSE(services.loadRecentWorkspacesData());
}

TEST(ProductionServices, AVideosDurationIsReadFromItsContainer) {
  base::testing::TemporaryFolder temp;
  fs::path video = temp.path() / "clip.mp4";
  media::testing::TestVideoSpec spec;
  spec.frameCount = 45;  // 1.5 s at 30 frames per second
  media::testing::writeTestVideo(video, spec);
  ModelServices services = productionModelServices();
  const tasks::CancelToken cancel;
  std::optional<double> seconds = services.loadVideoDurationSeconds(video, cancel);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.5, 0.05);
  base::testing::writeText(temp.path() / "broken.mov", "not a video");
  EXPECT_FALSE(services.loadVideoDurationSeconds(temp.path() / "broken.mov", cancel));
  EXPECT_FALSE(services.loadVideoDurationSeconds(temp.path(), cancel));
  // A raised cancel ends the read: no duration.
  cancel.cancel();
  EXPECT_FALSE(services.loadVideoDurationSeconds(video, cancel));
}

// A FIFO chosen as the input, or among a folder's photos, is named for what it is, at once: a plain open of it would wait for a writer for ever (the hang guard opens it
// for writing then, so the test fails rather than hangs).
TEST(ProductionServices, TheAnalysisNamesAFifoWithoutWaitingOnIt) {
  base::testing::TemporaryFolder temp;
  const fs::path photos = temp.path() / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(cv::imwrite((photos / ("IMG_" + std::to_string(i) + ".png")).string(), cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
  }
  ASSERT_EQ(::mkfifo((photos / "IMG_30.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((temp.path() / "walk.mp4").c_str(), 0600), 0);
  struct Case {
    fs::path input, fifo;
    std::string message;
  };
  const Case cases[] = {
      {photos, photos / "IMG_30.jpg",
       "IMG_30.jpg is not an image the app reads: it is a FIFO (a named pipe). Remove it from the input folder or "
       "replace it with a readable photo, then choose the folder again."},
      {temp.path() / "walk.mp4", temp.path() / "walk.mp4",
       "Could not open walk.mp4 (not a regular file). Choose another video."},
  };
  const ModelServices services = productionModelServices();
  for (const Case& c : cases) {
    std::future<records::InputAnalysis> analysis = std::async(
        std::launch::async, [&] { return services.analyzeInput(c.input, tasks::CancelToken()).analysis; });
    if (analysis.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the analysis of " << c.input << " waited";
      const int writer = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const records::InputAnalysis answer = analysis.get();
    EXPECT_EQ(answer.kind, records::InputKind::unsupported) << c.input;
    EXPECT_EQ(answer.message, c.message);
  }
}

// The analysis of an image folder reads the images' sizes once, and hands over the image count
// of the folder's resolution profile with it; a raised cancel ends it without an answer.
TEST(ProductionServices, TheAnalysisOfAnImageFolderCarriesItsProfileAndEndsAtItsCancel) {
  base::testing::TemporaryFolder temp;
  const fs::path photos = temp.path() / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < 25; ++i) {
    const int width = i == 7 ? 2100 : 8;  // one photo of the "2K" profile
    ASSERT_TRUE(cv::imwrite((photos / ("IMG_" + std::to_string(i) + ".png")).string(), cv::Mat(6, width, CV_8UC1, cv::Scalar(9))));
  }
  const ModelServices services = productionModelServices();
  const tasks::CancelToken cancel;
  const inputprep::CheckedInput reading = services.analyzeInput(photos, cancel);
  EXPECT_EQ(reading.analysis.kind, records::InputKind::imageFolder);
  EXPECT_EQ(reading.imageFolderMaximumImageCount, std::optional<std::int64_t>(2000));
  cancel.cancel();
  EXPECT_THROW(services.analyzeInput(photos, cancel), tasks::CancellationError);
}

// COLMAP's viewer is the user's: it runs on after the services that started it are gone (the
// app's end), is not the app's child, and does not share its session; its log files go to the
// folder given (made when missing); a failed launch says why.
TEST(ProductionServices, AViewerOutlivesTheServicesThatStartedItAndAFailedLaunchSaysWhy) {
  base::testing::TemporaryFolder temp;
  const fs::path pidFile = temp.path() / "viewer.pid";
  const fs::path logsFile = temp.path() / "viewer-logs";
  const fs::path logs = temp.path() / "workspace logs";
  const fs::path fifo = temp.path() / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t viewer = 0;
  {
    ModelServices services = productionModelServices();
    ASSERT_EQ(services.launchColmapViewer(
                  "/bin/sh",
                  {"-c", "echo \"$GLOG_log_dir|$TMPDIR\" > '" + logsFile.string() + "' && echo $$ > '" +
                             pidFile.string() + ".part' && mv '" + pidFile.string() + ".part' '" +
                             pidFile.string() + "' && read line < '" + fifo.string() + "'"},
                  logs),
              std::nullopt);
    // The shell writes its identifier once it runs; wait for that, not for a time. The bound only
    // keeps a shell that never runs from hanging the test.
    for (int look = 0; look < 6000 && !fs::exists(pidFile); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(pidFile)) << "the viewer never ran";
    std::ifstream(pidFile) >> viewer;
    ASSERT_GT(viewer, 0);
    EXPECT_EQ(base::testing::readText(logsFile), logs.string() + "|" + logs.string() + "\n");
    EXPECT_TRUE(fs::is_directory(logs));

    const std::optional<std::string> failure =
        services.launchColmapViewer(temp.path() / "no-colmap", {"gui"}, logs);
    EXPECT_EQ(failure, std::optional<std::string>("No such file or directory"));
  }
  EXPECT_EQ(::kill(viewer, 0), 0) << "the viewer closed with the services";
  EXPECT_NE(::getsid(viewer), ::getsid(0));
  std::ifstream stat("/proc/" + std::to_string(viewer) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  EXPECT_NE(state, 'Z');
  EXPECT_NE(parent, ::getpid());

  ::kill(viewer, SIGTERM);
}

}  // namespace
}  // namespace nimbrel::model
