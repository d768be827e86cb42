#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <QSettings>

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
  std::optional<double> seconds = services.loadVideoDurationSeconds(video);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.5, 0.05);
  base::testing::writeText(temp.path() / "broken.mov", "not a video");
  EXPECT_FALSE(services.loadVideoDurationSeconds(temp.path() / "broken.mov"));
  EXPECT_FALSE(services.loadVideoDurationSeconds(temp.path()));
}

// COLMAP's viewer runs on after the launch returns, and ends with the services that started it
// (at quit), reaped by then rather than left to a thread nobody joins.
TEST(ProductionServices, AViewerRunsUntilTheServicesGoAndAFailedLaunchSaysWhy) {
  base::testing::TemporaryFolder temp;
  const fs::path pidFile = temp.path() / "viewer.pid";
  pid_t viewer = 0;
  {
    ModelServices services = productionModelServices();
    ASSERT_EQ(services.launchColmapViewer(
                  "/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + ".part' && mv '" +
                                        pidFile.string() + ".part' '" + pidFile.string() +
                                        "' && exec sleep 600"}),
              std::nullopt);
    // The shell writes its identifier once it runs; wait for that, not for a time.
    while (!fs::exists(pidFile)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(pidFile) >> viewer;
    ASSERT_GT(viewer, 0);
    EXPECT_EQ(::kill(viewer, 0), 0) << "the viewer should still run";

    const std::optional<std::string> failure =
        services.launchColmapViewer(temp.path() / "no-colmap", {"gui"});
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
  }
  errno = 0;
  EXPECT_EQ(::kill(viewer, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace nimbrel::model
