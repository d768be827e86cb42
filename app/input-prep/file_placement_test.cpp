/*
 * Runs one removal over a mix of candidates and then checks on disk which folders are left. Each
 * candidate stands for one reason to remove or to spare a folder.
 */
#include "app/input-prep/file_placement.h"

#include <gtest/gtest.h>

#include "app/input-prep/test_support.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::testing::writeText;
using testing::TemporaryFolder;

TEST(RemoveSupersededPreparedFolders, RemovesOnlyIntermediateFoldersInsideTheOutput) {
  TemporaryFolder folder;
  fs::path out = folder.path() / "out";
  for (const char* name : {"images", "masks-1024", "images-1024", "sfm-images", "kept-images",
                           "images-kept"}) {
    fs::create_directories(out / name);
    writeText(out / name / "f.jpg", "x");
  }
  // Has an intermediate name but lies beside the output folder, so only its place can spare it.
  fs::create_directories(folder.path() / "images");
  // The list also holds an empty entry, a folder that was never created, the output folder itself
  // and a path with a "." in it.
  removeSupersededPreparedFolders(
      {out / "images", out / "masks-1024", std::nullopt, out / "sfm-images", out / "kept-images",
       out / "images-kept", out / "images-gone", folder.path() / "images", out, out / "." / "images-1024"},
      out, {out / "images-kept", std::nullopt});
  EXPECT_FALSE(fs::exists(out / "images"));
  EXPECT_FALSE(fs::exists(out / "masks-1024"));
  EXPECT_FALSE(fs::exists(out / "images-1024"));
  EXPECT_TRUE(fs::exists(out / "sfm-images" / "f.jpg"));
  EXPECT_TRUE(fs::exists(out / "kept-images"));
  // Its name alone would have it removed; being in the kept list is what saves it.
  EXPECT_TRUE(fs::exists(out / "images-kept"));
  EXPECT_TRUE(fs::exists(folder.path() / "images"));
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace nimbrel::inputprep
