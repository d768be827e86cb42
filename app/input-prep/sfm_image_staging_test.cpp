/*
 * Runs the staging on real files in temporary folders and looks at both results: what lies on disk
 * and what the returned record says. The cases cover which entries are taken and that they are
 * linked, a second run over an already staged folder, a source that does not exist, and manifest
 * records with and without a mask folder. Each test builds its own source tree and stages it into
 * a separate work folder beside it.
 */
#include "app/input-prep/sfm_image_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/input-prep/test_support.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::testing::readText;
using records::testing::writeText;
using testing::TemporaryFolder;

TEST(StageSfMInput, StagesVisibleRegularFilesAtTheirRelativePaths) {
  TemporaryFolder folder;
  fs::path prepared = folder.path() / "Extracted" / "images";
  writeText(prepared / "a.jpg", "a");
  writeText(prepared / "sub" / "b.jpg", "b");
  writeText(prepared / ".DS_Store", "hidden");
  writeText(prepared / ".hidden" / "c.jpg", "hidden folder");
  writeText(folder.path() / "elsewhere.jpg", "outside");
  // The target is an ordinary readable file, so link.jpg can be missing from the result only
  // because it is a link.
  fs::create_symlink(folder.path() / "elsewhere.jpg", prepared / "link.jpg");

  records::PreparedInput input;
  input.originalInputPath = "/in/photos";
  input.imageFolder = prepared;
  input.maskFolder = std::nullopt;
  input.copiedImageCount = 2;
  input.warnings = {"w"};
  fs::path work = folder.path() / "SFM";
  records::PreparedInput staged = stageSfMInput(input, work);

  EXPECT_EQ(staged.imageFolder, work / "images");
  EXPECT_FALSE(staged.maskFolder);
  EXPECT_FALSE(fs::exists(work / "masks"));
  EXPECT_EQ(readText(work / "images" / "a.jpg"), "a");
  EXPECT_EQ(readText(work / "images" / "sub" / "b.jpg"), "b");
  EXPECT_FALSE(fs::exists(work / "images" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(work / "images" / ".hidden"));
  EXPECT_FALSE(fs::exists(work / "images" / "link.jpg"));
  // Equal inode numbers prove a hard link, which equal contents could not. This relies on the
  // source and the work folder lying in the same temporary folder, since hard links cannot cross
  // file systems.
  struct stat a {}, b {};
  ::stat((work / "images" / "a.jpg").c_str(), &a);
  ::stat((prepared / "a.jpg").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(staged.originalInputPath, input.originalInputPath);
  EXPECT_EQ(staged.copiedImageCount, 2);
  EXPECT_EQ(staged.warnings, input.warnings);

  // Staging again changes nothing and replaces no file, even an outdated one.
  writeText(work / "images" / "sub" / "b.jpg.tmp", "");
  // Removing the staged file first breaks its link with the prepared one. Otherwise the outdated
  // text could go through the shared inode into the source, and the check below could not tell a
  // kept file from a replaced one.
  fs::remove(work / "images" / "a.jpg");
  writeText(work / "images" / "a.jpg", "outdated");
  EXPECT_EQ(stageSfMInput(input, work), staged);
  EXPECT_EQ(readText(work / "images" / "a.jpg"), "outdated");
}

TEST(StageSfMInput, AMissingSourceGivesAnEmptyFolder) {
  TemporaryFolder folder;
  records::PreparedInput input;
  input.imageFolder = folder.path() / "nope";
  // The call must return normally here: a missing source is not an error, and the destination is
  // created regardless.
  records::PreparedInput staged = stageSfMInput(input, folder.path() / "SFM");
  EXPECT_TRUE(fs::is_directory(staged.imageFolder));
  EXPECT_TRUE(fs::is_empty(staged.imageFolder));
}

TEST(StageSfMInput, ManifestRecordsMoveWithTheirFiles) {
  TemporaryFolder folder;
  fs::path images = folder.path() / "Extracted" / "sfm-images-1024";
  fs::path masks = folder.path() / "Extracted" / "sfm-masks-1024";
  writeText(images / "v" / "f1.jpg", "image");
  writeText(masks / "v" / "f1.jpg.png", "mask");
  // The record gets distinctive values in its other fields, so that one lost on the way shows up
  // in the whole-record comparison below.
  records::PreparedSampleRecord record = testing::sample(7, images / "v" / "f1.jpg", 1024, 1024);
  record.maskPath = masks / "v" / "f1.jpg.png";
  record.viewLabel = "yaw+090_pitch+000";
  record.yaw = 90;
  record.pitch = 0;
  record.frameIndex = 3;
  record.frameTime = 1.5;

  records::PreparedInput input;
  input.imageFolder = images;
  input.maskFolder = masks;
  input.sphericalManifest = records::SphericalVideoManifest{{}, {}, {record}};
  fs::path work = folder.path() / "SFM";
  records::PreparedInput staged = stageSfMInput(input, work);
  ASSERT_TRUE(staged.sphericalManifest);
  records::PreparedSampleRecord moved = staged.sphericalManifest->records.at(0);
  EXPECT_EQ(moved.imagePath, work / "images" / "v" / "f1.jpg");
  EXPECT_EQ(moved.maskPath, work / "masks" / "v" / "f1.jpg.png");
  EXPECT_EQ(readText(*moved.maskPath), "mask");
  // With the two old paths put back, a single comparison shows that staging altered nothing else
  // in the record.
  moved.imagePath = record.imagePath;
  moved.maskPath = record.maskPath;
  EXPECT_EQ(moved, record);

  // Without a mask folder no record keeps a mask.
  input.maskFolder.reset();
  // A fresh work folder is needed, as "SFM" already holds the masks folder of the first run.
  records::PreparedInput unmasked = stageSfMInput(input, folder.path() / "SFM2");
  EXPECT_FALSE(unmasked.sphericalManifest->records.at(0).maskPath);
  EXPECT_FALSE(fs::exists(folder.path() / "SFM2" / "masks"));
}

}  // namespace
}  // namespace nimbrel::inputprep
