// The shell's tests run under a QApplication (xcb under Xvfb, or any platform Qt picks) with
// HOME and the XDG folders in a temporary folder, a fixed locale and animations off. A failing
// test leaves a screenshot of every window in tests/screenshots.
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLocale>

#include "app/base/test_support.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/shell_test_support.h"
#include "app/viewers/panorama/pano_media_player.h"
#include "platform/compute/device.h"

namespace {

class ScreenshotOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Failed()) return;
    nimbrel::shell::testing::saveScreenshots(std::string(info.test_suite_name()) + "." + info.name() +
                                             "-failed");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  nimbrel::viewers::preferFfmpegMediaBackend();
  // The OpenCL driver sets variables of its own when it first lists its devices: here, before any
  // thread, as the app does.
  static_cast<void>(compute::chooseDevice());

  QApplication application(argc, argv);
  QLocale::setDefault(QLocale::c());
  nimbrel::shell::setAnimationsEnabled(false);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
  int status = RUN_ALL_TESTS();
  return status;
}
