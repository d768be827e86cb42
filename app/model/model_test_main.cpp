// The model's tests run under a QCoreApplication with HOME and the XDG folders in a temporary
// folder (so nothing reads or writes the real user's settings) and a fixed locale.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QLocale>

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "model-test-home-XXXXXX").string();
  const char* home = mkdtemp(pattern.data());
  if (!home) return 2;
  const std::filesystem::path root = home;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C.UTF-8");

  QCoreApplication application(argc, argv);
  QLocale::setDefault(QLocale::c());
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return status;
}
