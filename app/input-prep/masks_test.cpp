/*
 * Exercises the mask path from segmentation result to PNG file. A segmenter's buffer is resampled
 * to the image's size as one byte per pixel, the person and foreground masks are merged with an
 * optional bottom band, and the outcome is written as a grey image in which 255 keeps a pixel and
 * 0 removes it. Most tests use a fake segmenter whose person and foreground callbacks supply the
 * buffers and which records the size of each image it is asked about. One test runs the OpenCV
 * segmenter on a street frame instead. The failure tests check both the error raised and that no
 * mask is left on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "app/input-prep/combined_mask_bytes.h"
#include "app/input-prep/mask_bytes.h"
#include "app/input-prep/mask_image_file.h"
#include "app/input-prep/segmentation_masks.h"
#include "app/input-prep/test_support.h"
#include "app/base/test_support.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/vision/fake_vision_segmenter.h"
#include "app/platform/vision/opencv_vision_segmenter.h"
#include "app/platform/vision/vision_test_support.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::TemporaryFolder;
using vision::FakeVisionSegmenter;
using vision::PixelBuffer;

// Repeats each value across a whole row, so a mask with uniform rows can be given by one value per
// row: rows(2, {255, 0}) is 255, 255, 0, 0.
Bytes rows(std::int64_t width, std::initializer_list<std::uint8_t> rowValues) {
  Bytes bytes;
  for (std::uint8_t value : rowValues) bytes.insert(bytes.end(), static_cast<std::size_t>(width), value);
  return bytes;
}

TEST(CombinedMaskBytes, BottomBandFromTheRoundedCutoff) {
  struct Case {
    std::int64_t height;
    double fraction;
    Bytes expected;  // 2 columns wide
  };
  // The first removed row is height x (1 - fraction), rounded: 4 x 0.5 = 2 keeps rows 0 and 1,
  // fraction 0 keeps every row and fraction 1 keeps none.
  const Case cases[] = {
      {4, 0.5, rows(2, {255, 255, 0, 0})},
      {4, 0, rows(2, {255, 255, 255, 255})},
      {4, 1, rows(2, {0, 0, 0, 0})},
      {6, 0.25, rows(2, {255, 255, 255, 255, 255, 0})},  // 4.5 rounds away from zero to 5
      {6, 0.75, rows(2, {255, 255, 0, 0, 0, 0})},        // 1.5 rounds to 2
      {3, -0.5, rows(2, {255, 255, 255})},               // a cutoff past the bottom keeps all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combinedMaskBytes(2, c.height, c.fraction, std::nullopt, std::nullopt), c.expected)
        << c.height << " " << c.fraction;
  }
  // With one column the index is the row, so the cutoff 1024 x 0.5 = 512 must be the first removed
  // row and 511 the last kept one.
  const Bytes tall = combinedMaskBytes(1, 1024, 0.5, std::nullopt, std::nullopt);
  EXPECT_EQ(tall[511], 255);
  EXPECT_EQ(tall[512], 0);
}

TEST(CombinedMaskBytes, PersonRemovesAndForegroundKeepsTheSmallerWins) {
  const Bytes person{200, 0, 0, 255};
  const Bytes foreground{100, 40, 255, 255};
  // The person mask is inverted: 255 - 200 = 55, and 0 becomes 255. The foreground mask is taken
  // as it is. With both, each pixel gets the smaller value, as in min(55, 100) = 55 and min(255,
  // 40) = 40.
  EXPECT_EQ(combinedMaskBytes(2, 2, 0, person, std::nullopt), (Bytes{55, 255, 255, 0}));
  EXPECT_EQ(combinedMaskBytes(2, 2, 0, std::nullopt, foreground), (Bytes{100, 40, 255, 255}));
  EXPECT_EQ(combinedMaskBytes(2, 2, 0, person, foreground), (Bytes{55, 40, 255, 0}));
  // The band still wins below the cutoff.
  EXPECT_EQ(combinedMaskBytes(2, 2, 0.5, person, foreground), (Bytes{55, 40, 0, 0}));
}

TEST(CombinedMaskBytes, AMaskOfTheWrongLengthIsIgnored) {
  const Bytes person{200, 0, 0, 255};
  // Three bytes cannot cover 2 x 2 pixels. Had these zeros been used they would have removed
  // pixels, so equality with the call that has no foreground shows they were dropped.
  EXPECT_EQ(combinedMaskBytes(2, 2, 0, person, Bytes{0, 0, 0}),
            combinedMaskBytes(2, 2, 0, person, std::nullopt));
  // Too long is refused like too short: five bytes of 255 would otherwise remove all four pixels.
  EXPECT_EQ(combinedMaskBytes(2, 2, 0, Bytes(5, 255), std::nullopt), Bytes(4, 255));
}

TEST(MaskBytes, FloatValuesClampedScaledAndRoundedHalfAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{0.5f, 1.7f, -0.2f, 0.0f, 1.0f, 0.998f, 0.001f, nan};
  const PixelBuffer buffer = vision::oneComponent32FloatBuffer(8, 1, values);
  // Values are clamped to 0..1 before scaling by 255: 0.5 gives 127.5 and rounds up to 128, 0.998
  // gives 254.49 and rounds to 254, and 0.001 gives 0.255 and rounds to 0. NaN has to come out as
  // 0, since converting it to an integer directly is undefined.
  EXPECT_EQ(maskBytes(buffer, 8, 1, SphericalVideoError::couldNotCreatePersonMask()),
            (Bytes{128, 255, 0, 0, 255, 254, 0, 0}));
}

TEST(MaskBytes, NearestSamplingAtPixelCentres) {
  // 512 x 384 -> 2048 x 1536: target rows 0-3 take source row 0, rows 4-7 source row 1.
  Bytes source(512 * 384);
  // Neighbouring columns differ by 1 and neighbouring rows by 7, modulo 251, so a sample taken one
  // pixel off gives a different value.
  for (std::int64_t y = 0; y < 384; ++y) {
    for (std::int64_t x = 0; x < 512; ++x) source[static_cast<std::size_t>(y * 512 + x)] = static_cast<std::uint8_t>((y * 7 + x) % 251);
  }
  const Bytes up = maskBytes(vision::oneComponent8Buffer(512, 384, source), 2048, 1536,
                             SphericalVideoError::couldNotCreatePersonMask());
  ASSERT_EQ(up.size(), 2048u * 1536u);
  // These positions are both ends of the first two blocks of four and the last row, where an
  // offset of half a pixel would first show. Row 1535 must take source row 383.
  for (std::int64_t y : {0, 3, 4, 7, 1535}) {
    for (std::int64_t x : {0, 3, 4, 2047}) {
      EXPECT_EQ(up[static_cast<std::size_t>(y * 2048 + x)], source[static_cast<std::size_t>((y / 4) * 512 + x / 4)])
          << x << "," << y;
    }
  }
  // 5 -> 2 columns: centres 0.5 x 5/2 = 1.25 and 1.5 x 5/2 = 3.75 pick columns 1 and 3.
  EXPECT_EQ(maskBytes(vision::oneComponent8Buffer(5, 1, {10, 11, 12, 13, 14}), 2, 1,
                      SphericalVideoError::couldNotCreatePersonMask()),
            (Bytes{11, 13}));
}

TEST(MaskBytes, RowsFollowTheBufferStride) {
  // Two pixels per row in a stride of four: the 99s are padding and must not reach the mask.
  PixelBuffer padded{vision::PixelFormat::oneComponent8, 2, 2, 4, {1, 2, 99, 99, 3, 4, 99, 99}};
  EXPECT_EQ(maskBytes(padded, 2, 2, SphericalVideoError::couldNotCreatePersonMask()),
            (Bytes{1, 2, 3, 4}));
  // The least a buffer needs is stride x (height - 1) + width, here 4 + 2 = 6 bytes, so the last
  // row may lack its padding.
  padded.bytes.resize(6);  // the last row's two pixels are still there
  EXPECT_EQ(maskBytes(padded, 2, 2, SphericalVideoError::couldNotCreatePersonMask()),
            (Bytes{1, 2, 3, 4}));
}

TEST(MaskBytes, FailsWithTheGivenErrorForUnusableBuffers) {
  const PixelBuffer good = vision::oneComponent8Buffer(2, 2, {1, 2, 3, 4});
  // Each copy breaks one property of the good buffer, so a failing row points at one check.
  PixelBuffer colour = good;
  colour.format = vision::PixelFormat::fourComponent8;
  PixelBuffer noMemory = good;
  noMemory.bytes.clear();
  PixelBuffer shortRows = good;
  // Two rows of two pixels need four bytes; three leave the last pixel without data.
  shortRows.bytes.resize(3);
  PixelBuffer narrowStride = good;
  narrowStride.bytesPerRow = 1;
  PixelBuffer noWidth = good;
  noWidth.width = 0;
  struct Case {
    const char* name;
    PixelBuffer buffer;
    std::int64_t width;
    std::int64_t height;
  };
  const Case cases[] = {{"format", colour, 2, 2},        {"memory", noMemory, 2, 2},
                        {"short rows", shortRows, 2, 2}, {"stride", narrowStride, 2, 2},
                        {"source width", noWidth, 2, 2}, {"target width", good, 0, 2},
                        {"target height", good, 2, -1}};
  for (const Case& c : cases) {
    // A try block rather than EXPECT_THROW, because the kind matters: the error must be the one
    // passed in, here the foreground one, whichever check refused the buffer.
    try {
      maskBytes(c.buffer, c.width, c.height, SphericalVideoError::couldNotCreateForegroundMask());
      ADD_FAILURE() << c.name;
    } catch (const SphericalVideoError& error) {
      EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotCreateForegroundMask) << c.name;
    }
  }
}

TEST(SegmentationMasks, NothingFoundRemovesNothing) {
  FakeVisionSegmenter segmenter;
  const image::Image picture = image::makeImage(3, 2, 3);
  // The two defaults are opposite because the masks have opposite senses. A person mask of 0 has
  // nobody to remove and a foreground mask of 255 keeps everything, so both leave the picture
  // whole when merged.
  EXPECT_EQ(personSegmentationMask(segmenter, picture, 3, 2), Bytes(6, 0));
  EXPECT_EQ(foregroundInstanceMask(segmenter, picture, 3, 2), Bytes(6, 255));
  EXPECT_EQ(segmenter.personImageSizes.size(), 1u);
  EXPECT_EQ(segmenter.foregroundImageSizes.size(), 1u);
}

TEST(SegmentationMasks, BuffersResampledAndTheirFaultsNamed) {
  FakeVisionSegmenter segmenter;
  // One column and two rows stretched to 2 x 4: each source value fills a block two pixels wide
  // and two high.
  segmenter.person = [](const image::Image&) { return vision::oneComponent8Buffer(1, 2, {7, 9}); };
  segmenter.foreground = [](const image::Image&) {
    // The bytes fill the buffer, so the four-component format alone makes it unusable.
    return PixelBuffer{vision::PixelFormat::fourComponent8, 1, 1, 4, {1, 2, 3, 4}};
  };
  const image::Image picture = image::makeImage(2, 4, 3);
  EXPECT_EQ(personSegmentationMask(segmenter, picture, 2, 4), (Bytes{7, 7, 7, 7, 9, 9, 9, 9}));
  try {
    foregroundInstanceMask(segmenter, picture, 2, 4);
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotCreateForegroundMask);
    EXPECT_STREQ(error.what(), "Could not create a Vision foreground/background mask for the image.");
  }
  // An error of the request itself passes through unchanged; only an unusable buffer becomes a
  // SphericalVideoError.
  segmenter.person = [](const image::Image&) -> std::optional<PixelBuffer> {
    throw vision::VisionRequestError("request failed");
  };
  EXPECT_THROW(personSegmentationMask(segmenter, picture, 2, 4), vision::VisionRequestError);
}

// IMREAD_UNCHANGED keeps the stored channels and depth. The default mode converts to three-channel
// colour, and the checks for CV_8UC1 would then say nothing about the file. A file that cannot be
// read gives an empty matrix.
cv::Mat readMask(const fs::path& file) { return cv::imread(file.string(), cv::IMREAD_UNCHANGED); }

TEST(WriteMaskImage, WithoutChoicesOnlyTheURL) {
  FakeVisionSegmenter segmenter;
  TemporaryFolder folder;
  const fs::path masks = folder.path() / "w" / "masks";
  // The source image does not exist, so this passes only if neither the image nor the segmenter is
  // touched when no mask is chosen. The mask's name keeps the image's extension and adds .png.
  EXPECT_EQ(writeMaskImage("/in/a/IMG_0001.jpg", masks, false, false, segmenter),
            masks / "IMG_0001.jpg.png");
  EXPECT_FALSE(fs::exists(masks));
  EXPECT_TRUE(segmenter.personImageSizes.empty());
  // A trailing slash on the image path must not leave the file name empty.
  EXPECT_EQ(maskImagePath("/in/a/IMG_0001.jpg/", "/w/masks"), fs::path("/w/masks/IMG_0001.jpg.png"));
}

TEST(WriteMaskImage, BackgroundOnlyWithoutASubjectWritesAGreyMaskThatKeepsEverything) {
  FakeVisionSegmenter segmenter;
  TemporaryFolder folder;
  const fs::path image = testing::writeImage(folder.path() / "in" / "IMG_0001.jpg", 12, 8);
  const fs::path masks = folder.path() / "w" / "masks";
  const fs::path mask = writeMaskImage(image, masks, false, true, segmenter);
  EXPECT_EQ(mask, masks / "IMG_0001.jpg.png");
  const cv::Mat written = readMask(mask);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.type(), CV_8UC1);
  EXPECT_EQ(written.cols, 12);
  EXPECT_EQ(written.rows, 8);
  // The comparison yields a non-zero byte wherever a pixel differs from 255, so a count of 0 means
  // that the whole mask keeps.
  EXPECT_EQ(cv::countNonZero(written != 255), 0);
  EXPECT_TRUE(segmenter.personImageSizes.empty());
  ASSERT_EQ(segmenter.foregroundImageSizes.size(), 1u);
  // One request, with the width first and then the height.
  EXPECT_EQ(segmenter.foregroundImageSizes[0], std::make_pair(std::int64_t{12}, std::int64_t{8}));
}

TEST(WriteMaskImage, BothMasksMergedAtTheImageSize) {
  FakeVisionSegmenter segmenter;
  // The person covers the left half, which is removed. The foreground is full in the top row and
  // 0.5 in the bottom one, which becomes 128. Neither buffer has the image's size, so both must be
  // resampled before merging.
  segmenter.person = [](const image::Image&) { return vision::oneComponent8Buffer(2, 1, {255, 0}); };
  segmenter.foreground = [](const image::Image&) {
    return vision::oneComponent32FloatBuffer(1, 2, {1.0f, 0.5f});
  };
  TemporaryFolder folder;
  const fs::path image = testing::writeImage(folder.path() / "a.png", 4, 2);
  const cv::Mat written = readMask(writeMaskImage(image, folder.path() / "masks", true, true, segmenter));
  ASSERT_EQ(written.type(), CV_8UC1);
  // Columns 0 and 1 are 0 because the inverted person mask is the smaller value there; columns 2
  // and 3 take the foreground's 255 and 128.
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(2, 4) << 0, 0, 255, 255, 0, 0, 128, 128);
  EXPECT_EQ(cv::countNonZero(written != expected), 0);
}

TEST(WriteMaskImage, UnreadableImageOrFailedRequestWritesNothing) {
  FakeVisionSegmenter segmenter;
  TemporaryFolder folder;
  const fs::path broken = folder.path() / "IMG_0001.jpg";
  image::testing::writeBytes(broken, {'n', 'o', 't'});
  try {
    writeMaskImage(broken, folder.path() / "masks", true, false, segmenter);
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotReadImage);
    // The message names the file without its folder and then gives the decoder's reason.
    EXPECT_STREQ(error.what(), "Could not read image data from IMG_0001.jpg: Could not decode the image data.");
  }
  EXPECT_THROW(writeMaskImage(folder.path() / "missing.jpg", folder.path() / "masks", true, false,
                              segmenter),
               SphericalVideoError);

  const fs::path image = testing::writeImage(folder.path() / "b.jpg", 4, 4);
  // Both masks are asked for and only the foreground request fails. A mask made from the person
  // result alone would keep background the user chose to remove, so no file may appear.
  segmenter.foreground = [](const image::Image&) -> std::optional<PixelBuffer> {
    throw vision::VisionRequestError("request failed");
  };
  EXPECT_THROW(writeMaskImage(image, folder.path() / "masks", true, true, segmenter),
               vision::VisionRequestError);
  EXPECT_FALSE(fs::exists(folder.path() / "masks" / "b.jpg.png"));
}

// Bytes that other readers of the system's image libraries claim (DICOM, GDAL, TIFF, ...) are an
// image that cannot be read, named by its file, and leave nothing in the temporary folder. Each
// runs in a child process, so a reader that aborts fails its row alone.
TEST(WriteMaskImage, ImagesOfOtherFormatsReachNoReader) {
  FakeVisionSegmenter segmenter;
  TemporaryFolder folder;
  for (const fs::path& file : image::testing::hostileImageFiles()) {
    const base::testing::TemporaryFolder temporary;
    // Each child gets a temporary folder of its own, so leftovers can be traced to the file that
    // caused them.
    const std::string outcome = base::testing::outcomeInChild(
        [&] { writeMaskImage(file, folder.path() / "masks", true, false, segmenter); }, temporary.path());
    // Searching backwards from position 0 matches only at the start, which makes this a prefix
    // test; the reason after the colon may differ between formats.
    EXPECT_EQ(outcome.rfind("Could not read image data from " + file.filename().string() + ": ", 0), 0u) << outcome;
    EXPECT_TRUE(fs::is_empty(temporary.path())) << file.filename();
  }
  // Reading fails before the output folder is created.
  EXPECT_FALSE(fs::exists(folder.path() / "masks"));
}

TEST(WriteMaskImage, TheOpenCVSegmenterRemovesTheWalkersOfAStreetFrame) {
  vision::OpenCVVisionSegmenter segmenter;
  TemporaryFolder folder;
  const fs::path image = folder.path() / "street.jpg";
  image::testing::writeBytes(image, image::encodeJPEG(vision::testing::streetFrame(0), 0.9));
  const cv::Mat mask = readMask(writeMaskImage(image, folder.path() / "masks", true, false, segmenter));
  // Checks the type and size first, since the rectangles below are in the frame's 768 x 576 pixels
  // and must lie inside the mask.
  ASSERT_EQ(mask.type(), CV_8UC1);
  ASSERT_EQ(mask.size(), cv::Size(768, 576));
  // Both walkers are removed; the lawn and the building are kept.
  EXPECT_GT(cv::countNonZero(mask(cv::Rect(232, 190, 73, 145)) == 0), 800);
  // The walker's box holds 97 x 194 = 18818 pixels. Only a lower bound is asked for, since the
  // exact outline is the detector's choice, while the kept areas below must be 255 throughout.
  EXPECT_GT(cv::countNonZero(mask(cv::Rect(622, 157, 97, 194)) == 0), 800);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 380, 220, 196)) != 255), 0);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 768, 100)) != 255), 0);
}

TEST(WriteMaskPNG, RefusesBytesThatDoNotFillTheSize) {
  TemporaryFolder folder;
  try {
    // A mask of 2 x 3 needs six bytes. The check has to come before writing, as the last assertion
    // expects no file.
    writeMaskPNG(Bytes(5, 255), 2, 3, folder.path() / "m.png");
    ADD_FAILURE();
  } catch (const SphericalVideoError& error) {
    EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotWriteImage);
  }
  // The byte count is right here, so the missing folder is what fails: the writer does not create
  // parent folders.
  EXPECT_THROW(writeMaskPNG(Bytes(6, 255), 2, 3, folder.path() / "no-folder" / "m.png"),
               SphericalVideoError);
  EXPECT_FALSE(fs::exists(folder.path() / "m.png"));
}

}  // namespace
}  // namespace nimbrel::inputprep
