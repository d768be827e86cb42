/*
 * Runs the extraction on a short generated clip and checks the files on disk, the returned records
 * and the progress reports. The tests share one fixture and vary the view count, rate and caps, so
 * the expected counts follow from frame sets times views. The remaining cases cover masks,
 * cancelling, a clash of stems and a refused rate.
 */
#include "app/input-prep/spherical_frame_extraction.h"

#include <gtest/gtest.h>

#include "app/input-prep/equirectangular.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/test_support.h"
#include "app/input-prep/video_test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// At 2 frame sets per second the one-second clip gives 2 sets. Views of 32 pixels keep rendering
// quick and make mask rows easy to work out.
records::SphericalExtractionSettings smallSettings(std::int64_t views) {
  records::SphericalExtractionSettings settings;
  settings.framesPerSecond = 2;
  settings.candidatesPerFrame = 5;
  settings.viewSize = 32;
  settings.selectedViewCount = views;
  return settings;
}

// Each test gets its own temporary folder and a fresh clip. The images and masks folders are not
// created here, so the extraction has to make them itself.
class SphericalFrameExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "in");
    media::testing::writeTestVideo(video_, testing::scoredClipSpec(30));  // 1 s, 128 x 64
  }
  // Must stay declared before the paths, which are initialised from it in declaration order.
  TemporaryFolder folder_;
  fs::path video_ = folder_.path() / "in" / "clip.mp4";
  fs::path images_ = folder_.path() / "images";
  fs::path masks_ = folder_.path() / "masks";
};

TEST_F(SphericalFrameExtraction, ViewsMasksAndRecordsPerFrameSet) {
  SphericalExtractionResult result =
      extractSphericalFrames(video_, images_, masks_, 6, smallSettings(8), {});
  ASSERT_EQ(result.imagePaths.size(), 16u);  // 2 frame sets x 8 views
  ASSERT_EQ(result.maskPaths.size(), 16u);
  ASSERT_EQ(result.records.size(), 16u);
  // The first number is 6 and 16 records follow, so the next free number is 6 + 16 = 22.
  EXPECT_EQ(result.nextSampleID, 22);
  EXPECT_NEAR(result.sourceDurationSeconds, 1.0, 1e-3);
  EXPECT_NEAR(result.processedDurationSeconds, 1.0, 1e-3);
  // Index 14 is 8 views of set 1 plus 6 more, which makes it the seventh view of set 2 and gives
  // it number 6 + 14 = 20. The seventh horizon direction is yaw -90.
  const records::PreparedSampleRecord& record = result.records[14];  // set 2, view 7
  EXPECT_EQ(record.sampleID, 20);
  EXPECT_EQ(record.imagePath, images_ / "yaw-090_pitch+000" / "clip-f000002.jpg");
  EXPECT_EQ(record.maskPath, masks_ / "yaw-090_pitch+000" / "clip-f000002.jpg.png");
  EXPECT_EQ(record.frameIndex, 2);
  EXPECT_EQ(record.viewLabel, "yaw-090_pitch+000");
  EXPECT_EQ(record.yaw, -90);
  EXPECT_EQ(record.pitch, 0);
  EXPECT_TRUE(record.isSpherical);
  EXPECT_EQ(record.imageSize, (records::ImageSize{32, 32}));
  EXPECT_EQ(record.intrinsics, viewIntrinsics(32, 90, 90));
  ASSERT_TRUE(record.frameTime);
  // Set 2 covers the second half of the clip, and whichever candidate is sharpest must lie in it.
  EXPECT_GE(*record.frameTime, 0.5);
  EXPECT_LT(*record.frameTime, 1.0);
  EXPECT_EQ(image::readImageSize(record.imagePath), (records::ImageSize{32, 32}));
  EXPECT_EQ(result.maximumSampleCount, std::nullopt);
}

TEST_F(SphericalFrameExtraction, DownwardViewsLoseTheirBottomBand) {
  records::SphericalExtractionSettings settings = smallSettings(16);
  // One set per second gives a single set from this clip, hence 16 masks for 16 views.
  settings.framesPerSecond = 1;
  settings.downwardMaskBottomFraction = 0.5;
  settings.peopleMaskingEnabled = true;  // no segmenter yet: no people part
  SphericalExtractionResult result = extractSphericalFrames(video_, images_, masks_, 1, settings, {});
  ASSERT_EQ(result.maskPaths.size(), 16u);
  for (const records::PreparedSampleRecord& record : result.records) {
    image::Image mask = image::decodeImageOriented(*record.maskPath);
    ASSERT_EQ(mask.channels, 1);
    ASSERT_EQ(mask.width, 32);
    for (std::int64_t y = 0; y < 32; ++y) {
      // Half of 32 rows is 16, so rows 16 to 31 are black in downward views and white in the
      // others. One column is enough, since the band spans the full width.
      std::uint8_t expected = (*record.pitch < 0 && y >= 16) ? 0 : 255;
      EXPECT_EQ(mask.pixel(5, y)[0], expected) << *record.viewLabel << " row " << y;
    }
  }
}

TEST_F(SphericalFrameExtraction, PeopleMaskComesFromTheSegmenterWhenAsked) {
  records::SphericalExtractionSettings settings = smallSettings(1);
  settings.framesPerSecond = 1;
  settings.peopleMaskingEnabled = true;
  SphericalViewMasking masking;
  // The segmenter marks a person with 255, while the finished mask holds 0 there: the value is
  // inverted on the way, and the neighbouring pixel stays 255.
  masking.personSegmentationMask = [](const image::Image&, std::int64_t size) {
    std::vector<std::uint8_t> person(static_cast<std::size_t>(size * size), 0);
    person[0] = 255;  // a person in the top-left pixel
    return person;
  };
  SphericalExtractionResult result =
      extractSphericalFrames(video_, images_, masks_, 1, settings, {}, std::nullopt, {}, masking);
  image::Image mask = image::decodeImageOriented(result.maskPaths[0]);
  EXPECT_EQ(mask.pixel(0, 0)[0], 0);
  EXPECT_EQ(mask.pixel(1, 0)[0], 255);
}

// Checks the mapping into a given range first, then the default range of a call without one.
TEST_F(SphericalFrameExtraction, ProgressStepsEndAtOne) {
  records::SphericalExtractionSettings settings = smallSettings(16);
  std::vector<std::pair<std::string, double>> reports;
  tasks::ProgressHandler progress = [&](const std::string& text, double f) { reports.emplace_back(text, f); };
  extractSphericalFrames(video_, images_, masks_, 1, settings, progress, ProgressRange{0.25, 0.45});
  // 2 frame sets x (16 views + 1) steps; three kinds of report per set.
  ASSERT_EQ(reports.size(), 2u * 18u);
  EXPECT_EQ(reports[0], (std::pair<std::string, double>{"Extracting 360 frame 1/2", 0.25}));
  EXPECT_EQ(reports[1].first, "Preparing 360 frame 1/2");
  // The second report comes after 1 of 34 steps, and the range is 0.2 wide. There are 36 reports
  // but 34 steps, because the first report of each set repeats the step count reached before it.
  EXPECT_NEAR(reports[1].second, 0.25 + 0.2 / 34, 1e-12);
  EXPECT_EQ(reports.back().first, "Extracting 360 frame 2/2 view 16/16");
  EXPECT_NEAR(reports.back().second, 0.45, 1e-12);

  reports.clear();
  extractSphericalFrames(video_, folder_.path() / "i2", folder_.path() / "m2", 1, smallSettings(1),
                         progress);
  // Without a range the fractions run from 0.01 to 0.01 + 0.85 = 0.86.
  EXPECT_NEAR(reports.front().second, 0.01, 1e-12);
  EXPECT_NEAR(reports.back().second, 0.86, 1e-12);
}

TEST_F(SphericalFrameExtraction, LimitsShortenTheProcessedDuration) {
  records::SphericalExtractionSettings settings = smallSettings(8);
  settings.maximumSampleCount = 8;  // one frame set of 8 views: 0.5 s at 2 per second
  SphericalExtractionResult result = extractSphericalFrames(video_, images_, masks_, 1, settings, {});
  // Exact comparison works because 1 set / 2 per second is 0.5, which a double holds exactly.
  EXPECT_EQ(result.processedDurationSeconds, 0.5);
  EXPECT_EQ(result.records.size(), 8u);
  EXPECT_EQ(result.maximumSampleCount, 8);
}

// Cancels from inside the progress handler. The report for view 4 follows its files, and the token
// is tested before view 5 starts, so the cut falls exactly between the two.
TEST_F(SphericalFrameExtraction, CancellingDuringAViewKeepsWhatWasWritten) {
  tasks::CancelToken cancel;
  tasks::ProgressHandler progress = [&](const std::string& text, double) {
    if (text == "Extracting 360 frame 2/2 view 4/8") cancel.cancel();
  };
  EXPECT_THROW(extractSphericalFrames(video_, images_, masks_, 1, smallSettings(8), progress,
                                      std::nullopt, cancel),
               tasks::CancellationError);
  // The horizon order is 0, 45, 90, 135, 180, so yaw 135 is view 4 and yaw 180 is view 5.
  EXPECT_TRUE(fs::exists(images_ / "yaw+135_pitch+000" / "clip-f000002.jpg"));   // view 4
  EXPECT_FALSE(fs::exists(images_ / "yaw+180_pitch+000" / "clip-f000002.jpg"));  // view 5
  EXPECT_TRUE(fs::exists(masks_ / "yaw-045_pitch+000" / "clip-f000001.jpg.png"));
}

// The extension is not part of the stem, so clip.mp4 and clip.mov both ask for "clip".
TEST_F(SphericalFrameExtraction, SecondVideoWithTheSameStemGetsANumberedStem) {
  media::testing::writeTestVideo(folder_.path() / "in" / "clip.mov", testing::scoredClipSpec(15));
  extractSphericalFrames(video_, images_, masks_, 1, smallSettings(1), {});
  // Starts at number 3, after the two samples of the first video.
  SphericalExtractionResult second =
      extractSphericalFrames(folder_.path() / "in" / "clip.mov", images_, masks_, 3, smallSettings(1), {});
  ASSERT_EQ(second.imagePaths.size(), 1u);
  EXPECT_EQ(second.imagePaths[0], images_ / "yaw+000_pitch+000" / "clip-1-f000001.jpg");
  // The files of the first video must survive the second extraction.
  EXPECT_TRUE(fs::exists(images_ / "yaw+000_pitch+000" / "clip-f000002.jpg"));
}

TEST_F(SphericalFrameExtraction, RateOfZeroIsRefused) {
  records::SphericalExtractionSettings settings = smallSettings(8);
  settings.framesPerSecond = 0;
  // Caught by hand rather than with EXPECT_THROW so that the kind and the message can be checked;
  // reaching ADD_FAILURE means nothing was thrown.
  try {
    extractSphericalFrames(video_, images_, masks_, 1, settings, {});
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::invalidFrameRate);
    EXPECT_STREQ(error.what(), "0 FPS is not a valid 360 extraction rate.");
  }
}

}  // namespace
}  // namespace nimbrel::inputprep
