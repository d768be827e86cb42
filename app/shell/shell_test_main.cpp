// The shell's tests run under a QApplication (xcb under Xvfb, or any platform Qt picks) with
// HOME and the XDG folders in a temporary folder, a fixed locale and animations off. A failing
// test leaves a screenshot of every window in tests/screenshots.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLocale>

#include "app/shell/shell_style.h"
#include "app/shell/shell_test_support.h"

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
  std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-home-XXXXXX").string();
  const char* home = mkdtemp(pattern.data());
  if (!home) return 2;
  const std::filesystem::path root = home;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C.UTF-8");

  QApplication application(argc, argv);
  QLocale::setDefault(QLocale::c());
  nimbrel::shell::setAnimationsEnabled(false);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
  int status = RUN_ALL_TESTS();
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return status;
}
