#include <gtest/gtest.h>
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

}  // namespace
}  // namespace nimbrel::model
