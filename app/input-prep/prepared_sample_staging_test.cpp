/*
 * Runs both passes on small image files written to temporary folders and checks the returned
 * paths, sizes, intrinsics and warning texts, and in places the files themselves. makeViews lays
 * out the images and masks and returns matching records, which the tests then alter to reach a
 * particular case, such as a missing mask or a size that differs from the file.
 */
#include "app/input-prep/prepared_sample_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/input-prep/test_support.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using records::PreparedSphericalResolutionLimit;
using testing::sample;
using testing::TemporaryFolder;

TEST(PreparedSampleDownscaleDimension, OnlyWhenThe360SamplesExceedTheLimit) {
  // The first sample is always 100 px, so the answer has to come from the largest sample and not
  // from the first.
  auto records = [](std::int64_t edge, bool spherical) {
    return SampleRecords{sample(1, "/a.jpg", 100, 100, spherical), sample(2, "/b.jpg", edge, edge / 2, spherical)};
  };
  EXPECT_EQ(preparedSampleDownscaleDimension(records(1600, true), PreparedSphericalResolutionLimit::detail1024), 1024);
  // Exactly at the limit is still within it.
  EXPECT_EQ(preparedSampleDownscaleDimension(records(1024, true), PreparedSphericalResolutionLimit::detail1024), std::nullopt);
  // 600 is above the 512 floor but below the limit, so both conditions are needed for a downscale.
  EXPECT_EQ(preparedSampleDownscaleDimension(records(600, true), PreparedSphericalResolutionLimit::balanced768), std::nullopt);
  // Far over the limit, but with no 360 sample in the set the size doesn't count.
  EXPECT_EQ(preparedSampleDownscaleDimension(records(4000, false), PreparedSphericalResolutionLimit::balanced768), std::nullopt);
  EXPECT_EQ(preparedSampleDownscaleDimension({}, PreparedSphericalResolutionLimit::balanced768), std::nullopt);
  EXPECT_EQ(preparedSampleDownscaleDimension(records(2000, true), PreparedSphericalResolutionLimit::full1600), 1600);
}

struct PreparedViews {
  fs::path images, masks;
  SampleRecords records;
};

// Views of `size` pixels in images/<view>/f<frame>.jpg with masks in masks/<view>/f<frame>.jpg.png.
PreparedViews makeViews(const fs::path& out, int size, int frames, const std::vector<std::string>& views,
                        bool withFrameIndex = true) {
  PreparedViews made{out / "images", out / "masks", {}};
  std::int64_t id = 1;
  for (int frame = 1; frame <= frames; ++frame) {
    for (const std::string& view : views) {
      // The same file names recur in each view folder, so only the folder tells two views of a
      // frame apart. Both passes have to keep that difference, one in the path and one in the flat
      // name.
      std::string name = "f" + std::to_string(frame) + ".jpg";
      auto record = sample(id++, testing::writeImage(made.images / view / name, size, size), size, size);
      record.maskPath = testing::writeMask(made.masks / view / (name + ".png"), size, size);
      // A focal length of half the width with the centre as principal point is a 90 degree view.
      // All four values scale by the same factor when a square image shrinks.
      record.intrinsics = records::CameraIntrinsics{size / 2.0, size / 2.0, size / 2.0, size / 2.0};
      if (withFrameIndex) record.frameIndex = frame;
      record.viewLabel = view;
      made.records.push_back(record);
    }
  }
  return made;
}

TEST(DownscalePreparedSamples, RewritesEverySampleAndMaskWithScaledIntrinsics) {
  TemporaryFolder folder;
  fs::path out = folder.path();
  // Two frames with two views give records 1 to 4, so the photo added below has ID 5 and index 4.
  PreparedViews views = makeViews(out, 1600, 2, {"yaw+000_pitch+000", "yaw+090_pitch+000"});
  // A non-360 record in the set is rewritten too, under its own path.
  views.records.push_back(sample(5, testing::writeImage(views.images / "photo.jpg", 800, 600), 800, 600, false));

  DownscaledSamples result = downscalePreparedSamples(views.records, out, views.images, views.masks,
                                                      PreparedSphericalResolutionLimit::detail1024);
  EXPECT_EQ(result.imageFolder, out / "images-1024");
  EXPECT_EQ(result.maskFolder, out / "masks-1024");
  // Four, not five: the photo is rewritten but isn't a 360 sample. The four samples share two
  // frame indices.
  EXPECT_EQ(result.warnings, std::vector<std::string>{
                                 "Downscaled 4 prepared 360 samples across 2 frame sets to 1024px "
                                 "max dimension to keep memory bounded."});
  ASSERT_EQ(result.records.size(), 5u);
  const auto& first = result.records[0];
  EXPECT_EQ(first.imagePath, out / "images-1024" / "yaw+000_pitch+000" / "f1.jpg");
  EXPECT_EQ(first.maskPath, out / "masks-1024" / "yaw+000_pitch+000" / "f1.jpg.png");
  EXPECT_EQ(first.imageSize, (records::ImageSize{1024, 1024}));
  // Reads the mask file back, since the record holds no mask size that could be compared.
  EXPECT_EQ(image::readImageSize(*first.maskPath), (records::ImageSize{1024, 1024}));
  // 1024 / 1600 is 0.64, so 800 becomes 512.
  EXPECT_DOUBLE_EQ(first.intrinsics->fx, 800 * 0.64);
  EXPECT_DOUBLE_EQ(first.intrinsics->cy, 800 * 0.64);
  EXPECT_EQ(first.sampleID, 1);
  EXPECT_EQ(first.viewLabel, "yaw+000_pitch+000");
  EXPECT_EQ(result.records[4].imagePath, out / "images-1024" / "photo.jpg");
  // 800x600 already fits into 1024, so the photo is written at its own size and not enlarged.
  EXPECT_EQ(result.records[4].imageSize, (records::ImageSize{800, 600}));
  EXPECT_FALSE(result.records[4].intrinsics);

  // Without frame indices the warning drops its "across ... frame sets" part. The records still
  // carry mask paths here while no mask folder is given.
  PreparedViews unindexed = makeViews(out / "again", 1600, 1, {"v"}, false);
  EXPECT_EQ(downscalePreparedSamples(unindexed.records, out / "again", unindexed.images, std::nullopt,
                                     PreparedSphericalResolutionLimit::detail1024)
                .warnings,
            std::vector<std::string>{
                "Downscaled 1 prepared 360 samples to 1024px max dimension to keep memory bounded."});
}

TEST(DownscalePreparedSamples, NothingHappensWithinTheLimit) {
  TemporaryFolder folder;
  // The files are 64 px, while the record is set to exactly the limit below.
  PreparedViews views = makeViews(folder.path(), 64, 1, {"v"});
  views.records[0].imageSize = {1024, 1024};  // sizes decide, not the files
  DownscaledSamples result = downscalePreparedSamples(views.records, folder.path(), views.images, views.masks,
                                                      PreparedSphericalResolutionLimit::detail1024);
  EXPECT_EQ(result.records, views.records);
  EXPECT_EQ(result.imageFolder, views.images);
  EXPECT_TRUE(result.warnings.empty());
  // The early return comes before any folder is created.
  EXPECT_FALSE(fs::exists(folder.path() / "images-1024"));
}

TEST(StagePreparedSamplesForSfM, FlatNamesMaskNamesAndFolderSuffix) {
  TemporaryFolder folder;
  fs::path out = folder.path();
  PreparedViews views = makeViews(out, 32, 1, {"yaw000", "yaw090"});
  views.records[1].maskPath.reset();  // a record without a mask stays without one
  // This image folder doesn't exist and the samples don't lie in it; the call is here for the
  // suffix taken from its name.
  StagedSamples staged = stagePreparedSamplesForSfM(views.records, out, out / "images-1024", views.masks);
  EXPECT_EQ(staged.imageFolder, out / "sfm-images-1024");
  EXPECT_EQ(staged.maskFolder, out / "sfm-masks-1024");

  // Staged against the real source folder: flat names from the sub-folders.
  StagedSamples flat = stagePreparedSamplesForSfM(views.records, out, views.images, views.masks);
  // "images" holds no number, so the suffix is the longest edge of the samples, 32.
  EXPECT_EQ(flat.imageFolder, out / "sfm-images-32");
  ASSERT_EQ(flat.records.size(), 2u);
  // Both views have an f1.jpg; the view folder moves into the flat name and keeps them apart.
  EXPECT_EQ(flat.records[0].imagePath, out / "sfm-images-32" / "yaw000__f1.jpg");
  EXPECT_EQ(flat.records[0].maskPath, out / "sfm-masks-32" / "yaw000__f1.jpg.png");
  EXPECT_EQ(flat.records[1].imagePath, out / "sfm-images-32" / "yaw090__f1.jpg");
  EXPECT_FALSE(flat.records[1].maskPath);
  EXPECT_EQ(flat.records[0].intrinsics, views.records[0].intrinsics);
  struct stat a {}, b {};
  ::stat(flat.records[0].imagePath.c_str(), &a);
  ::stat(views.records[0].imagePath.c_str(), &b);
  // Equal inodes show that the image was linked and not copied.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // The suffix from the source folder's name, else from the largest sample.
  const std::pair<const char*, const char*> suffixes[] = {
      {"images-1", "sfm-images-1"}, {"images-0", "sfm-images"}, {"images-abc", "sfm-images-32"},
      {"images-", "sfm-images-32"}, {"images", "sfm-images-32"}};
  // Only a complete number after "images-" decides the suffix, and 0 means none. The other names
  // fall back to the 32 px samples.
  for (const auto& [source, expected] : suffixes) {
    // Each case gets its own output folder, so no staged file meets one from an earlier case.
    fs::path target = folder.path() / "suffix" / source;
    EXPECT_EQ(stagePreparedSamplesForSfM(views.records, target, views.images / source, std::nullopt).imageFolder,
              target / expected)
        << source;
  }
  // With neither a number in the name nor a sample to measure, the suffix is empty. The folder is
  // created all the same.
  EXPECT_EQ(stagePreparedSamplesForSfM({}, out / "none", out / "images", std::nullopt).imageFolder,
            out / "none" / "sfm-images");
  EXPECT_TRUE(fs::is_directory(out / "none" / "sfm-images"));
}

}  // namespace
}  // namespace nimbrel::inputprep
