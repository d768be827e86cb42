/*
 * Checks that a folder prepared by one run can be loaded by another. A helper repeats the end of a
 * 360 run on small generated images, and the tests then move that folder, load it at different
 * size limits and compare the result with what was written. Hand-written manifests cover absent,
 * empty, missing, foreign and mismatched files. Several tests count files before and after,
 * because the input folder must stay unchanged. The path functions are tested directly with tables
 * and small folders.
 */
#include "app/input-prep/prepared_input_reload.h"

#include <gtest/gtest.h>

#include "app/input-prep/file_placement.h"
#include "app/input-prep/input_preparer_error.h"
#include "app/input-prep/prepared_sample_staging.h"
#include "app/input-prep/spherical_manifest_file.h"
#include "app/input-prep/spherical_views.h"
#include "app/input-prep/test_support.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::PreparedSphericalResolutionLimit;
using testing::TemporaryFolder;

// Adds 1 for each regular file at any depth. The iterator throws for a folder that does not exist,
// so callers unsure of that test for existence first.
std::size_t fileCount(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

// A folder prepared the way a 360 run finishes: views and masks in images/ and masks/,
// downscaled, staged flat, the manifest written, the intermediate folders removed.
records::SphericalVideoManifest prepareFolder(const fs::path& out, int size,
                                              PreparedSphericalResolutionLimit limit) {
  // Two frames with two views each give four samples, with ids 1 to 4.
  SampleRecords samples;
  std::int64_t id = 1;
  for (int frame = 1; frame <= 2; ++frame) {
    for (const records::SphericalView& view : sphericalViews(2)) {
      // The name repeats in both views and only the view's folder tells the files apart, so
      // staging into one flat folder has to give them distinct names.
      std::string name = "f" + std::to_string(frame) + ".jpg";
      auto record = testing::sample(id++, testing::writeImage(out / "images" / view.label / name, size, size),
                                    size, size);
      record.maskPath = testing::writeMask(out / "masks" / view.label / (name + ".png"), size, size);
      // Half the side for all four values, so scaling is easy to follow: a side of 800 gives 400,
      // and after a downscale to 768 it must be 384.
      record.intrinsics = records::CameraIntrinsics{size / 2.0, size / 2.0, size / 2.0, size / 2.0};
      record.frameIndex = frame;
      record.frameTime = (frame - 1) / 2.0;
      record.viewLabel = view.label;
      record.yaw = view.yaw;
      record.pitch = view.pitch;
      samples.push_back(record);
    }
  }
  // Staging takes the downscaled records and folders, so the order is fixed: downscale, stage,
  // write the manifest, then remove the folders that staging read from.
  DownscaledSamples downscaled = downscalePreparedSamples(samples, out, out / "images", out / "masks", limit);
  StagedSamples staged = stagePreparedSamplesForSfM(downscaled.records, out, downscaled.imageFolder,
                                                    downscaled.maskFolder);
  records::SphericalExtractionSettings settings;
  settings.framesPerSecond = 2;
  settings.candidatesPerFrame = 25;
  settings.viewSize = size;
  settings.selectedViewCount = 2;
  // The manifest stores the staged records, because the folders the original paths point to are
  // removed next.
  records::SphericalVideoManifest manifest{settings, sphericalViews(2), staged.records};
  writeSphericalManifest(manifest, out);
  // The empty list spares nothing, so the original images and masks go as well and only the staged
  // folders remain.
  removeSupersededPreparedFolders({out / "images", out / "masks", downscaled.imageFolder, downscaled.maskFolder},
                                  out, {});
  return manifest;
}

TEST(LoadPreparedInput, ReloadsAFolderThisProjectPreparedAfterItMoved) {
  TemporaryFolder folder;
  records::SphericalVideoManifest written =
      prepareFolder(folder.path() / "run", 64, PreparedSphericalResolutionLimit::balanced768);
  ASSERT_FALSE(fs::exists(folder.path() / "run" / "images"));
  // A size of 64 is under the 768 limit, so nothing is downscaled and the staged folder carries 64
  // in its name.
  ASSERT_EQ(written.records[0].imagePath.parent_path(), folder.path() / "run" / "sfm-images-64");
  // The manifest's absolute paths are all stale after this, so the load succeeds only through
  // relocation.
  fs::rename(folder.path() / "run", folder.path() / "moved");
  fs::path input = folder.path() / "moved";
  // Counted after the move and compared at the end, to show that the reload adds and removes
  // nothing in its input.
  std::size_t inputFiles = fileCount(input);

  fs::path out = folder.path() / "Extracted";
  std::optional<records::PreparedInput> loaded =
      loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->originalInputPath, input);
  EXPECT_EQ(loaded->imageFolder, out / "sfm-images-64");
  EXPECT_EQ(loaded->maskFolder, out / "sfm-masks-64");
  EXPECT_EQ(loaded->videoInputMode, records::VideoInputMode::spherical360);
  EXPECT_EQ(loaded->copiedImageCount, 0);
  EXPECT_EQ(loaded->sourceVideoCount, 0);
  // Samples are counted, not video frames: two frames of two views are 4.
  EXPECT_EQ(loaded->extractedFrameCount, 4);
  EXPECT_TRUE(loaded->warnings.empty());
  ASSERT_TRUE(loaded->sphericalManifest);
  EXPECT_EQ(loaded->sphericalManifest->settings, written.settings);
  EXPECT_EQ(loaded->sphericalManifest->views, written.views);
  const auto& records = loaded->sphericalManifest->records;
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Only the file name carries over; the folder must be the new output folder, even though the
    // sources already lay in a staged one.
    EXPECT_EQ(records[i].imagePath, out / "sfm-images-64" / written.records[i].imagePath.filename());
    EXPECT_EQ(records[i].maskPath, out / "sfm-masks-64" / written.records[i].maskPath->filename());
    EXPECT_TRUE(fs::exists(records[i].imagePath));
    EXPECT_TRUE(fs::exists(*records[i].maskPath));
    EXPECT_EQ(records[i].viewLabel, written.records[i].viewLabel);
    EXPECT_EQ(records[i].frameTime, written.records[i].frameTime);
    EXPECT_EQ(records[i].imageSize, written.records[i].imageSize);
  }
  EXPECT_EQ(fileCount(input), inputFiles);
}

TEST(LoadPreparedInput, DownscalesLargeSamplesAndRemovesOnlyItsOwnIntermediates) {
  TemporaryFolder folder;
  fs::path input = folder.path() / "run";
  // Prepared under a limit of 1600, so the samples keep their 800 pixels and exceed the 768 asked
  // for below.
  prepareFolder(input, 800, PreparedSphericalResolutionLimit::full1600);
  std::size_t inputFiles = fileCount(input);
  fs::path out = folder.path() / "Extracted";
  auto loaded = loadPreparedInput(input, out, PreparedSphericalResolutionLimit::balanced768);
  ASSERT_TRUE(loaded);
  // Four samples from two frames: the views of one frame form one set.
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{
                                  "Downscaled 4 prepared 360 samples across 2 frame sets to 768px max "
                                  "dimension to keep memory bounded."});
  EXPECT_EQ(loaded->imageFolder, out / "sfm-images-768");
  // The downscaled copies are only a step on the way to the staged folders and must be gone once
  // those exist.
  EXPECT_FALSE(fs::exists(out / "images-768"));
  EXPECT_FALSE(fs::exists(out / "masks-768"));
  const auto& first = loaded->sphericalManifest->records.at(0);
  EXPECT_EQ(first.imageSize, (records::ImageSize{768, 768}));
  // The files are measured as well as the record, since a record could claim a size its image does
  // not have.
  EXPECT_EQ(image::readImageSize(first.imagePath), (records::ImageSize{768, 768}));
  EXPECT_EQ(image::readImageSize(*first.maskPath), (records::ImageSize{768, 768}));
  // 400 x 768 / 800 = 384.
  EXPECT_DOUBLE_EQ(first.intrinsics->fx, 384);
  EXPECT_EQ(fileCount(input), inputFiles);
  // The input's staged folder was the source of the downscale, so the clean-up has to leave it in
  // place.
  EXPECT_TRUE(fs::exists(input / "sfm-images-800"));
}

// The reload's passes decode, resize and write every sample: a raised cancel ends it before any.
TEST(LoadPreparedInput, ARaisedCancelEndsTheReloadBeforeAnySampleIsWritten) {
  TemporaryFolder folder;
  const fs::path input = folder.path() / "run";
  prepareFolder(input, 800, PreparedSphericalResolutionLimit::full1600);
  const fs::path out = folder.path() / "Extracted";
  tasks::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(loadPreparedInput(input, out, PreparedSphericalResolutionLimit::balanced768, cancel),
               tasks::CancellationError);
  // The output folder may not have been created at all, and fileCount would throw on it, so
  // existence is tested first.
  EXPECT_TRUE(!fs::exists(out) || fileCount(out) == 0u);
  // Each pass on its own, with the cancel raised between them.
  const auto loaded = loadPreparedInput(input, folder.path() / "whole", PreparedSphericalResolutionLimit::full1600);
  ASSERT_TRUE(loaded);
  const SampleRecords& samples = loaded->sphericalManifest->records;
  // Calling a pass directly with the raised token shows that it looks at the token itself; in the
  // full reload the resolving loop would stop first. The samples are 800 wide, so at a 768 limit
  // there is work to do.
  EXPECT_THROW(downscalePreparedSamples(samples, out, loaded->imageFolder, loaded->maskFolder,
                                        PreparedSphericalResolutionLimit::balanced768, cancel),
               tasks::CancellationError);
  EXPECT_THROW(stagePreparedSamplesForSfM(samples, out, loaded->imageFolder, loaded->maskFolder, cancel),
               tasks::CancellationError);
  EXPECT_TRUE(!fs::exists(out) || fileCount(out) == 0u);
}

// Writes a manifest around whatever records a test gives it, including none or ones whose files do
// not exist, without running a preparation.
void writeManifest(const fs::path& input, const std::vector<records::PreparedSampleRecord>& samples) {
  records::SphericalVideoManifest manifest;
  manifest.settings.selectedViewCount = 8;
  manifest.views = sphericalViews(8);
  manifest.records = samples;
  fs::create_directories(input);
  writeSphericalManifest(manifest, input);
}

TEST(LoadPreparedInput, AbsentEmptyAndMissing) {
  TemporaryFolder folder;
  fs::path out = folder.path() / "out";
  fs::create_directories(folder.path() / "plain");
  // No manifest is an ordinary answer, not an error, and it must come before anything is created
  // in the output folder.
  EXPECT_FALSE(loadPreparedInput(folder.path() / "plain", out, PreparedSphericalResolutionLimit::detail1024));
  EXPECT_FALSE(fs::exists(out));

  fs::path input = folder.path() / "in";
  // A manifest without records is different from no manifest: it raises an error.
  writeManifest(input, {});
  try {
    loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024);
    FAIL() << "no error";
  } catch (const InputPreparerError& error) {
    EXPECT_STREQ(error.what(), "spherical_manifest.json does not contain any prepared 360 samples.");
  }

  // Neither the written path nor its relocation, in/images/gone.jpg, exists. The message gives the
  // file name only.
  auto record = testing::sample(1, folder.path() / "old" / "images" / "gone.jpg", 32, 32);
  writeManifest(input, {record});
  try {
    loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024);
    FAIL() << "no error";
  } catch (const InputPreparerError& error) {
    EXPECT_EQ(error.kind(), InputPreparerError::Kind::missingPreparedMedia);
    EXPECT_STREQ(error.what(), "The prepared 360 manifest references a missing file: gone.jpg.");
  }

  // The image can now be found by relocation, so the mask is the one file left missing and the
  // error must name it.
  testing::writeImage(input / "images" / "gone.jpg", 32, 32);
  record.maskPath = folder.path() / "old" / "masks" / "gone.jpg.png";
  writeManifest(input, {record});
  // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the type. If
  // nothing is thrown, the outer check fails.
  EXPECT_THROW(
      {
        try {
          loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024);
        } catch (const InputPreparerError& error) {
          EXPECT_STREQ(error.what(), "The prepared 360 manifest references a missing file: gone.jpg.png.");
          throw;
        }
      },
      InputPreparerError);

  // Records that are all ordinary images give the mode auto.
  record.maskPath.reset();
  // The mode follows this flag in the records, not the presence of a 360 manifest.
  record.isSpherical = false;
  writeManifest(input, {record});
  auto loaded = loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->videoInputMode, records::VideoInputMode::auto_);
  // Without a mask on any record there is no mask folder, rather than an empty one.
  EXPECT_FALSE(loaded->maskFolder);
}

TEST(LoadPreparedInput, TakesOnlyImagesInsideTheInputFolder) {
  TemporaryFolder folder;
  fs::path input = folder.path() / "in";
  fs::path out = folder.path() / "out";
  fs::path secret = testing::writeImage(folder.path() / "private" / "secret.jpg", 16, 16);

  // A path anywhere else on disk, and a link inside the folder that leads out of it.
  for (const fs::path& pointed : {secret, input / "images" / "link.jpg"}) {
    fs::create_directories(input / "images");
    // The link is created in the first pass and kept for the second. Its own path lies inside the
    // input folder, so only resolving it reveals that it leads outside.
    if (!fs::exists(input / "images" / "link.jpg")) fs::create_symlink(secret, input / "images" / "link.jpg");
    writeManifest(input, {testing::sample(1, pointed, 16, 16)});
    EXPECT_THROW(loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024),
                 InputPreparerError)
        << pointed;
  }
  // Neither the file nor the link may have been copied under its name into the staged folder for
  // 16-pixel images.
  EXPECT_FALSE(fs::exists(out / "sfm-images-16" / "secret.jpg"));
  EXPECT_FALSE(fs::exists(out / "sfm-images-16" / "link.jpg"));

  // A file that is not an image is refused before it is used.
  records::testing::writeText(input / "images" / "notes.jpg", "text");
  // The file exists inside the folder, so it passes the path check and fails when its size is
  // read, hence the different error type.
  writeManifest(input, {testing::sample(1, input / "images" / "notes.jpg", 16, 16)});
  EXPECT_THROW(loadPreparedInput(input, out, PreparedSphericalResolutionLimit::detail1024),
               image::ImageSizeError);

  // The stored size wins over the written one, and the intrinsics follow it.
  auto wrongSize = testing::sample(1, testing::writeImage(input / "images" / "real.jpg", 64, 32), 10, 10);
  // Recorded as 10 x 10 but stored as 64 x 32: the horizontal values become 5 x 6.4 = 32 and the
  // vertical ones 5 x 3.2 = 16.
  wrongSize.intrinsics = records::CameraIntrinsics{5, 5, 5, 5};
  records::PreparedSampleRecord resolved = resolvePreparedRecord(wrongSize, input);
  EXPECT_EQ(resolved.imageSize, (records::ImageSize{64, 32}));
  EXPECT_EQ(resolved.intrinsics, (records::CameraIntrinsics{32, 16, 32, 16}));
}

TEST(ResolvePreparedRecord, FindsMovedFilesUnderTheirFolderNames) {
  TemporaryFolder folder;
  fs::path input = folder.path() / "new" / "run";
  testing::writeImage(input / "images" / "yaw000" / "f1.jpg", 8, 8);
  auto record = testing::sample(3, "/old/run/images/yaw000/f1.jpg", 8, 8);
  // Unlike the folder name yaw000 on purpose: the label must come from the record and not be
  // derived from the path.
  record.viewLabel = "yaw+000_pitch+000";
  records::PreparedSampleRecord resolved = resolvePreparedRecord(record, input);
  // Resolved paths have their links followed, so the expected one starts from the canonical input
  // folder; the temporary folder may itself be reached through a link.
  EXPECT_EQ(resolved.imagePath, fs::canonical(input) / "images" / "yaw000" / "f1.jpg");
  EXPECT_EQ(resolved.viewLabel, record.viewLabel);
  EXPECT_EQ(resolved.sampleID, 3);
}

TEST(RelocatedPreparedMediaPath, LastMatchingComponent) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> expected;
  };
  // The matches cover a plain folder, the last of two, dot segments and staged names, where
  // sfm-images-7 wins over an earlier images. The cases without a result have a suffix that is not
  // digits, an empty suffix, the folder as last component, and the other kind of folder.
  const Case cases[] = {
      {"/old/run/images/yaw000/f1.jpg", "images", "/in/images/yaw000/f1.jpg"},
      {"/a/images/b/images/c.jpg", "images", "/in/images/c.jpg"},
      {"/a/images/b/./x/../c.jpg", "images", "/in/images/b/c.jpg"},
      {"/old/run/sfm-images-1024/yaw000__f1.jpg", "images", "/in/sfm-images-1024/yaw000__f1.jpg"},
      {"/old/run/sfm-masks/f1.jpg.png", "masks", "/in/sfm-masks/f1.jpg.png"},
      {"/old/images/run/sfm-images-7/f.jpg", "images", "/in/sfm-images-7/f.jpg"},
      {"/old/run/sfm-images-x/f.jpg", "images", std::nullopt},
      {"/old/run/sfm-images-/f.jpg", "images", std::nullopt},
      {"/old/run/images", "images", std::nullopt},
      {"/old/run/masks/f.png", "images", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> relocated = relocatedPreparedMediaPath(c.url, c.name, "/in");
    // Compared as optional text, so no result stays distinct from an empty path.
    std::optional<std::string> text;
    if (relocated) text = relocated->string();
    EXPECT_EQ(text, c.expected) << c.url;
  }
}

TEST(PreparedMediaFolder, TheNamedFolderOnlyWhenItHoldsTheFiles) {
  TemporaryFolder folder;
  fs::path input = folder.path();
  fs::create_directories(input / "images");
  // The file need not exist: the folder does, and the file's path begins with it.
  EXPECT_EQ(preparedMediaFolder("images", input, {input / "images" / "v" / "a.jpg"}), input / "images");
  // The images folder exists but does not hold the file, so the answer is the file's own folder.
  EXPECT_EQ(preparedMediaFolder("images", input, {input / "sfm-images" / "a.jpg"}), input / "sfm-images");
  EXPECT_EQ(preparedMediaFolder("images", input, {}), input);
  // No masks folder was created, so this result comes from the first file's parent and only
  // happens to equal the named folder.
  EXPECT_EQ(preparedMediaFolder("masks", input, {input / "masks" / "a.png"}), input / "masks");
}

}  // namespace
}  // namespace nimbrel::inputprep
