/*
 * Tests the kernel source search on a scratch directory tree, creating candidate files one after
 * another to show which path wins. The fixture makes root/work the current directory, so the
 * search settings and the files touched decide each result. KernelSearch is filled in by hand
 * except in the last test, which checks the settings of the running process.
 */
#include "orvane/engine/kernel_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A scratch tree with a fake installation: root/bin/orvane, the build layout and the share layout.
class KernelPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvane-kernel-path-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    previous_ = fs::current_path();
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    // Leaves the scratch tree before deleting it, so the process is not left in a removed
    // directory.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "kernel";
  }
  fs::path root_, previous_;
};

TEST_F(KernelPathTest, ExecutableFolderThenShareFolder) {
  const KernelSearch search{root_ / "bin" / "orvane", false};
  touch(root_ / "share" / "orvane" / "OrvaneKernels.cl");
  // The expected path has no "..", so this also checks that the result is normalised.
  EXPECT_EQ(findKernelSourcePath(nullptr, search), root_ / "share" / "orvane" / "OrvaneKernels.cl");
  touch(root_ / "bin" / "kernels" / "OrvaneKernels.cl");
  // The share file still exists, so this shows the order of the two. The program path has no
  // effect because an executable is given.
  EXPECT_EQ(findKernelSourcePath("ignored", search), root_ / "bin" / "kernels" / "OrvaneKernels.cl");
}

TEST_F(KernelPathTest, RelativeProgramPathResolvesAgainstWorkingDirectory) {
  touch(root_ / "work" / "kernels" / "OrvaneKernels.cl");
  const KernelSearch noExecutable{{}, false};
  // The working-directory search is off, so the file is found through the program path: ./orvane
  // becomes work/./orvane, whose folder normalises to work.
  EXPECT_EQ(findKernelSourcePath("./orvane", noExecutable),
            root_ / "work" / "kernels" / "OrvaneKernels.cl");
}

TEST_F(KernelPathTest, WorkingDirectoryCandidatesOnlyInDevelopmentSearch) {
  touch(root_ / "work" / "orvane" / "kernels" / "OrvaneKernels.cl");
  const KernelSearch release{root_ / "bin" / "orvane", false};
  EXPECT_THROW(
      {
        try {
          findKernelSourcePath(nullptr, release);
        } catch (const std::runtime_error& e) {
          // EXPECT_THROW checks only the type, so the text is compared here and the exception
          // thrown on.
          EXPECT_STREQ(e.what(), "Could not locate kernels/OrvaneKernels.cl");
          throw;
        }
      },
      std::runtime_error);
  // Same files and executable as before; only the flag differs.
  const KernelSearch development{root_ / "bin" / "orvane", true};
  EXPECT_EQ(findKernelSourcePath(nullptr, development),
            root_ / "work" / "orvane" / "kernels" / "OrvaneKernels.cl");
  // With an empty program path only the working-directory candidates are tried.
  const KernelSearch developmentNoExe{{}, true};
  EXPECT_EQ(findKernelSourcePath("", developmentNoExe),
            root_ / "work" / "orvane" / "kernels" / "OrvaneKernels.cl");
  // Adding the earlier candidate changes the result while the later one still exists.
  touch(root_ / "work" / "kernels" / "OrvaneKernels.cl");
  EXPECT_EQ(findKernelSourcePath("", developmentNoExe), root_ / "work" / "kernels" / "OrvaneKernels.cl");
}

TEST_F(KernelPathTest, AFolderAtACandidateIsReturnedLikeAFile) {
  fs::create_directories(root_ / "bin" / "kernels" / "OrvaneKernels.cl");
  const KernelSearch search{root_ / "bin" / "orvane", false};
  EXPECT_EQ(findKernelSourcePath(nullptr, search), root_ / "bin" / "kernels" / "OrvaneKernels.cl");
}

TEST(KernelPathDefault, UsesTheRunningExecutable) {
  const KernelSearch search = defaultKernelSearch();
  // Tied to the name of the test binary; renaming it means changing this string.
  EXPECT_EQ(search.executable.filename(), "orvane_engine_test");
}

}  // namespace
}  // namespace orvane
