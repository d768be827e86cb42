#include "app/input-prep/file_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/input-prep/test_support.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::testing::readText;
using records::testing::writeText;
using testing::TemporaryFolder;

ino_t inode(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_ino;
}

TEST(LinkOrCopyItem, HardLinkSharesTheFileAndAFailedLinkFallsBackToACopy) {
  TemporaryFolder folder;
  fs::path source = folder.path() / "a.jpg";
  writeText(source, "pixels");

  fs::path linked = folder.path() / "deep" / "er" / "a.jpg";
  linkOrCopyItem(source, linked);
  EXPECT_EQ(inode(linked), inode(source));

  int attempts = 0;
  HardLinker refusing = [&](const fs::path&, const fs::path&) {
    ++attempts;
    return std::make_error_code(std::errc::cross_device_link);
  };
  fs::path copied = folder.path() / "other" / "a.jpg";
  linkOrCopyItem(source, copied, refusing);
  EXPECT_EQ(attempts, 1);
  EXPECT_NE(inode(copied), inode(source));
  EXPECT_EQ(readText(copied), "pixels");

  // An existing destination is kept, even with other contents, and nothing is tried.
  writeText(folder.path() / "kept.jpg", "older");
  linkOrCopyItem(source, folder.path() / "kept.jpg", refusing);
  EXPECT_EQ(readText(folder.path() / "kept.jpg"), "older");
  EXPECT_EQ(attempts, 1);
}

TEST(LinkOrCopyItem, AFailedCopyThrowsAndLeavesNoFile) {
  TemporaryFolder folder;
  HardLinker refusing = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  fs::path destination = folder.path() / "out" / "missing.jpg";
  EXPECT_THROW(linkOrCopyItem(folder.path() / "missing.jpg", destination, refusing),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(destination));
  // The parent cannot be made where a file stands.
  writeText(folder.path() / "file", "x");
  writeText(folder.path() / "a.jpg", "x");
  EXPECT_THROW(linkOrCopyItem(folder.path() / "a.jpg", folder.path() / "file" / "a.jpg"),
               fs::filesystem_error);
}

TEST(RemoveSupersededPreparedFolders, RemovesOnlyIntermediateFoldersInsideTheOutput) {
  TemporaryFolder folder;
  fs::path out = folder.path() / "out";
  for (const char* name : {"images", "masks-1024", "images-1024", "sfm-images", "kept-images",
                           "images-kept"}) {
    fs::create_directories(out / name);
    writeText(out / name / "f.jpg", "x");
  }
  fs::create_directories(folder.path() / "images");
  removeSupersededPreparedFolders(
      {out / "images", out / "masks-1024", std::nullopt, out / "sfm-images", out / "kept-images",
       out / "images-kept", out / "images-gone", folder.path() / "images", out, out / "." / "images-1024"},
      out, {out / "images-kept", std::nullopt});
  EXPECT_FALSE(fs::exists(out / "images"));
  EXPECT_FALSE(fs::exists(out / "masks-1024"));
  EXPECT_FALSE(fs::exists(out / "images-1024"));
  EXPECT_TRUE(fs::exists(out / "sfm-images" / "f.jpg"));
  EXPECT_TRUE(fs::exists(out / "kept-images"));
  EXPECT_TRUE(fs::exists(out / "images-kept"));
  EXPECT_TRUE(fs::exists(folder.path() / "images"));
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace nimbrel::inputprep
