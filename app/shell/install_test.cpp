// The build installed into a fresh prefix, used as a user would use it: the app's trainer locator
// finds the installed orvane beside the installed app, and that orvane trains on the OpenCL device
// with the kernel source it finds in the installed share folder (nothing of the build tree).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/test_support.h"
#include "app/trainer-runner/trainer_supervision.h"
#include "orvane/testing/synthetic_dataset.h"

extern char** environ;

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program to its end in `workingFolder` with standard output and error into `log`; its exit
// status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& args, const fs::path& workingFolder, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new base::testing::TemporaryFolder;
    const fs::path prefix = folder_->path() / "prefix";
    installStatus_ = run({NIMBREL_CMAKE_COMMAND, "--install", NIMBREL_BINARY_DIR, "--prefix", prefix.string()},
                         folder_->path(), folder_->path() / "install.log");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(installStatus_, 0) << readText(folder_->path() / "install.log");
  }
  static fs::path prefix() { return folder_->path() / "prefix"; }

  static base::testing::TemporaryFolder* folder_;
  static int installStatus_;
};

base::testing::TemporaryFolder* Installed::folder_ = nullptr;
int Installed::installStatus_ = -1;

TEST_F(Installed, TheProgramsAndTheFilesTheyLookUp) {
  // Each program finds its OpenCL source from its own folder D at D/../share/...; the desktop
  // entry, its icon and the file types go where the freedesktop specifications look.
  const char* files[] = {
      "bin/nimbrel-studio",
      "bin/orvane",
      "share/orvane/OrvaneKernels.cl",
      "share/nimbrel/shaders/NimbrelStudioShaders.cl",
      "share/applications/nimbrel-studio.desktop",
      "share/icons/hicolor/scalable/apps/nimbrel-studio.svg",
      "share/mime/packages/nimbrel-studio.xml",
  };
  for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
  for (const char* program : {"bin/nimbrel-studio", "bin/orvane"}) {
    EXPECT_EQ(::access((prefix() / program).c_str(), X_OK), 0) << program;
  }
  // The installed sources are the build's own.
  EXPECT_EQ(readText(prefix() / "share/orvane/OrvaneKernels.cl"),
            readText(fs::path(NIMBREL_BIN_DIR) / "kernels/OrvaneKernels.cl"));
  EXPECT_EQ(readText(prefix() / "share/nimbrel/shaders/NimbrelStudioShaders.cl"),
            readText(fs::path(NIMBREL_BIN_DIR) / "shaders/NimbrelStudioShaders.cl"));
  // The desktop entry starts the installed program and names the installed icon.
  const std::string entry = readText(prefix() / "share/applications/nimbrel-studio.desktop");
  EXPECT_NE(entry.find("\nExec=nimbrel-studio %F\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=nimbrel-studio\n"), std::string::npos) << entry;
  EXPECT_NE(readText(prefix() / "share/mime/packages/nimbrel-studio.xml").find("application/x-nimbrel-rad"),
            std::string::npos);
}

TEST_F(Installed, TheAppFindsTheInstalledTrainerAndItTrains) {
  const auto found = trainer::locateOrvaneExecutable(prefix() / "bin/nimbrel-studio");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(prefix() / "bin/orvane"));

  // A few steps on a small generated scene, on the device (no CPU fallback), run from a folder
  // outside the build tree so that only the installed kernel source can be found.
  synthetic::Options options;
  options.views = 4;
  options.width = 64;
  options.height = 48;
  options.focal = 60;
  options.points = 100;
  const fs::path dataset = folder_->path() / "scene";
  synthetic::writeColmapBinary(synthetic::makeScene(options), dataset);
  const fs::path exports = folder_->path() / "out";
  const fs::path work = folder_->path() / "work";
  fs::create_directories(work);
  const int status = run({found->string(), dataset.string(), "--export-path", exports.string(),
                          "--total-train-iters", "3", "--export-every", "0"},
                         work, folder_->path() / "train.log");
  const std::string log = readText(folder_->path() / "train.log");
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Done training"), std::string::npos) << log;
  EXPECT_EQ(log.find("CPU fallback"), std::string::npos) << log;
  std::vector<fs::path> plys;
  for (const auto& file : fs::directory_iterator(exports)) {
    if (file.path().extension() == ".ply") plys.push_back(file.path());
  }
  EXPECT_EQ(plys.size(), 1u) << log;
}

}  // namespace
}  // namespace nimbrel
