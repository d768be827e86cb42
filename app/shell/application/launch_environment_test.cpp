// The app as a user starts it changes its environment only before its first thread: this program
// runs itself as the app, with the environment guard every test program links (a change while a
// second thread runs ends the process), and the app quits itself through the signal a user's quit
// sends once its event loop runs. The quit waits for the viewer's preparation, so everything the
// start runs (the OpenCL driver's set-up included) has run by then.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QTimer>

#include "app/base/test_support.h"
#include "app/platform/process/child_process.h"
#include "app/shell/application/nimbrel_studio_app.h"

namespace {

constexpr std::string_view kRunAsApp = "--run-as-app";

void quitOnceRunning() {
  QTimer::singleShot(0, QCoreApplication::instance(), [] { std::raise(SIGTERM); });
}

TEST(LaunchEnvironment, EveryChangeComesBeforeTheFirstThread) {
  const nimbrel::base::testing::TemporaryFolder home;
  const std::filesystem::path runtime = home.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home.path() / "tmp");
  nimbrel::process::ChildProcessSpec spec{std::filesystem::read_symlink("/proc/self/exe"),
                                          {std::string(kRunAsApp)},
                                          {{"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                           {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                                           {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
                                           {"XDG_RUNTIME_DIR", runtime.string()},
                                           {"TMPDIR", (home.path() / "tmp").string()}}};
  std::string output;
  const auto child = nimbrel::process::ChildProcess::launch(spec);
  const auto exit = child->waitForExit(
      [&](nimbrel::process::OutputStream, std::string_view chunk) { output.append(chunk); });
  EXPECT_FALSE(exit.endedBySignal) << "ended by signal " << exit.terminationStatus << "\n" << output;
  EXPECT_EQ(exit.terminationStatus, 0) << output;
  EXPECT_EQ(output.find("must come before the first thread"), std::string::npos) << output;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kRunAsApp) {
    qAddPreRoutine(quitOnceRunning);
    argv[1] = argv[0];
    return nimbrel::shell::runNimbrelStudio(argc - 1, argv + 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
