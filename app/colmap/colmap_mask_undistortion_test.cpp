/*
 * Tests the steps that prepare masks for undistortion, without running COLMAP: rewriting
 * images.txt, staging masks, decoding masks that are not PNGs and looking up a mask by name. Each
 * test builds its files in a scratch folder of its own and checks the returned value or error, and
 * mostly the files left on disk as well. Small grey pictures serve as images and masks, with a
 * different grey value per mask so that a pixel tells which source was staged.
 */
#include "app/colmap/colmap_mask_undistortion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/base/test_support.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"
#include "app/platform/image/hostile_images_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::ScratchFolder;

// Goes into both the input and the expected text, so a change to any comment line fails the
// comparison.
constexpr const char* header =
    "# Image list with two lines of data per image:\n"
    "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
    "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
    "# Number of images: 3, mean observations per image: 2\n";

// The three images cover a plain name with points, a name with spaces followed by a blank point
// line, and a name in a subfolder that already ends in ".png".
TEST(RewriteImagesTextForMasks, EveryImageLineNamesItsMask) {
  ScratchFolder scratch;
  std::ofstream(scratch.path() / "images.txt")
      << header
      << "1 0.9 0.1 0 0 1 2 3 1 a.jpg\n10 20 -1 30 40 5\n"
         "2 0.9 0.1 0 0 1 2 3 1 my photo 01.jpg\n\n"
         "3 0.9 0.1 0 0 1 2 3 2 sub/c.png\n1 2 -1\n";
  EXPECT_EQ(rewriteImagesTextForMasks(scratch.path()),
            (std::vector<std::string>{"a.jpg", "my photo 01.jpg", "sub/c.png"}));
  EXPECT_EQ(readText(scratch.path() / "images.txt"),
            std::string(header) +
                "1 0.9 0.1 0 0 1 2 3 1 a.jpg.png\n10 20 -1 30 40 5\n"
                "2 0.9 0.1 0 0 1 2 3 1 my photo 01.jpg.png\n\n"
                "3 0.9 0.1 0 0 1 2 3 2 sub/c.png.png\n1 2 -1\n");
}

TEST(RewriteImagesTextForMasks, AShortImageLineIsAnInvalidModel) {
  ScratchFolder scratch;
  // The camera id is left out, which makes nine fields where ten are needed.
  std::ofstream(scratch.path() / "images.txt") << header << "1 0.9 0.1 0 0 1 2 3 a.jpg\n\n";
  try {
    rewriteImagesTextForMasks(scratch.path());
    // Reached only when nothing was thrown; FAIL records the failure and leaves the test.
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::invalidSparseModel);
    EXPECT_EQ(std::string(error.what()),
              "COLMAP produced a sparse model that Nimbrel Studio could not prepare for mask "
              "undistortion. Could not parse COLMAP image line while preparing mask undistortion.");
  }
}

// OpenCV picks the format from the file's extension and does not create folders, hence the call
// before it. cv::Mat takes rows first, so height precedes width.
void writeGrey(const fs::path& file, int width, int height, int value) {
  fs::create_directories(file.parent_path());
  cv::imwrite(file.string(), cv::Mat(height, width, CV_8UC1, cv::Scalar(value)));
}

// Images 1, 2, 3 and 5 each have a mask under a different one of the four accepted names. IMG_0004
// has none, so the call returns 1 and that mask comes out as 255.
TEST(StageUndistortionMasks, FindsEachNamingAndFillsTheGapsWithWhite) {
  ScratchFolder scratch;
  const auto images = scratch.path() / "images";
  const auto masks = scratch.path() / "masks";
  const auto out = scratch.path() / "mask-undistort-input";
  for (const char* name : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg", "IMG_0004.jpg", "sub/IMG_0005.jpg"}) {
    writeGrey(images / name, 12, 7, 100);
  }
  writeGrey(masks / "IMG_0001.jpg.png", 12, 7, 10);
  writeGrey(masks / "IMG_0002.png", 12, 7, 20);
  writeGrey(masks / "IMG_0003.mask.png", 12, 7, 30);
  writeGrey(masks / "sub/IMG_0005.jpg", 12, 7, 0);  // a JPEG mask, decoded and written as PNG

  const std::vector<std::string> names{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                                       "IMG_0004.jpg", "sub/IMG_0005.jpg"};
  EXPECT_EQ(stageUndistortionMasks(names, masks, images, out), 1);
  const auto pixel = [&](const std::string& name) {
    const auto mask = cv::imread((out / (name + ".png")).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(mask.cols, 12);
    EXPECT_EQ(mask.rows, 7);
    // The file is read as stored, so the channel count can differ between masks. With grey
    // pictures the first of four channels gives the same value as a single one.
    return mask.channels() == 1 ? int(mask.at<std::uint8_t>(3, 3)) : int(mask.at<cv::Vec4b>(3, 3)[0]);
  };
  EXPECT_EQ(pixel("IMG_0001.jpg"), 10);
  EXPECT_EQ(pixel("IMG_0002.jpg"), 20);
  EXPECT_EQ(pixel("IMG_0003.jpg"), 30);
  EXPECT_EQ(pixel("IMG_0004.jpg"), 255);
  // JPEG is lossy, so a black mask may come back slightly off zero.
  EXPECT_LE(pixel("sub/IMG_0005.jpg"), 3);
  // A PNG source is linked (or copied) unchanged.
  struct stat linked {};
  ::stat((out / "IMG_0001.jpg.png").c_str(), &linked);
  EXPECT_EQ(readText(out / "IMG_0001.jpg.png"), readText(masks / "IMG_0001.jpg.png"));
  // Two names, the source and the staged one, share one file. A copy would count 1, so this
  // expects a file system with hard links.
  EXPECT_EQ(linked.st_nlink, 2u);
  // An image without a mask and without a readable size fails the staging.
  EXPECT_THROW(stageUndistortionMasks({"missing.jpg"}, masks, images, out), std::exception);
}

// A mask source that is not a PNG is decoded: bytes that other readers of the system's image
// libraries claim (DICOM, GDAL, TIFF, ...) are a mask that cannot be read, named by its file, and
// leave nothing in the temporary folder. Each runs in a child process, so a reader that aborts
// fails its row alone.
TEST(WriteMaskAsPNG, MasksOfOtherFormatsReachNoReader) {
  ScratchFolder scratch;
  for (const fs::path& file : image::testing::hostileImageFiles()) {
    // The added ".jpg" sends the file down the decoding road; a name ending in ".png" would go to
    // checkMaskPNG instead.
    const fs::path source = scratch.path() / "masks" / (file.filename().string() + ".jpg");
    fs::create_directories(source.parent_path());
    fs::copy_file(file, source);
    const base::testing::TemporaryFolder temporary;
    const fs::path destination = scratch.path() / "out" / "IMG.jpg.png";
    // The 1 x 1 size plays no part in the expected outcome, because decoding fails before sizes
    // are compared.
    const std::string outcome =
        base::testing::outcomeInChild([&] { writeMaskAsPNG(source, destination, {1, 1}); }, temporary.path());
    // rfind with position 0 matches at the start alone, so this tests the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(outcome.rfind("Could not read image data from " + source.filename().string() + ": ", 0), 0u) << outcome;
    EXPECT_TRUE(fs::is_empty(temporary.path())) << file.filename();
  }
}

// Files are added from the last name tried to the first, so each new one must win over those
// already there. "frame7" has no extension, which makes two of its four names equal. The contents
// do not matter, since the lookup tests existence alone.
TEST(FindSourceMask, TriesFourNamesOnce) {
  ScratchFolder scratch;
  const auto masks = scratch.path();
  EXPECT_EQ(findSourceMask("frame7", masks), std::nullopt);
  std::ofstream(masks / "frame7.mask.png") << "m";
  EXPECT_EQ(findSourceMask("frame7", masks), masks / "frame7.mask.png");
  std::ofstream(masks / "frame7") << "m";
  EXPECT_EQ(findSourceMask("frame7", masks), masks / "frame7");
  std::ofstream(masks / "frame7.png") << "m";
  EXPECT_EQ(findSourceMask("frame7", masks), masks / "frame7.png");
  std::ofstream(masks / "my photo 01.jpg.png") << "m";
  EXPECT_EQ(findSourceMask("my photo 01.jpg", masks), masks / "my photo 01.jpg.png");
}

}  // namespace
}  // namespace nimbrel::colmap
