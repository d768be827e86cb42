#include "app/colmap/colmap_mask_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "app/colmap/colmap_mask_undistortion.h"
#include "app/colmap/colmap_pipeline_staging.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_decode.h"
#include "platform/image-decode/image_oddities.h"
#include "platform/image-decode/image_signature.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string encoded(const std::string& extension, int width, int height) {
  std::vector<std::uint8_t> bytes;
  cv::imencode(extension, cv::Mat(height, width, CV_8UC1, cv::Scalar(200)), bytes);
  return {bytes.begin(), bytes.end()};
}

// What staging a mask of these bytes, named IMG.jpg.png, for a 12 x 7 image says: "" when it is
// staged, else the error's text, with nothing staged in the mask's place. Through both roads that
// hand masks to COLMAP: the masks of flat input for undistortion, and a 360 rig's masks.
std::vector<std::string> stagingOutcomes(const std::string& maskBytes) {
  testing::ScratchFolder scratch;
  const fs::path image = scratch.path() / "images" / "IMG.jpg";
  writeBytes(image, encoded(".jpg", 12, 7));
  const fs::path mask = scratch.path() / "masks" / "IMG.jpg.png";
  writeBytes(mask, maskBytes);
  const auto outcome = [](const fs::path& staged, const std::function<void()>& stage) -> std::string {
    try {
      stage();
    } catch (const std::exception& e) {
      EXPECT_FALSE(fs::exists(staged)) << staged;
      return e.what();
    }
    EXPECT_TRUE(fs::exists(staged)) << staged;
    return "";
  };
  std::vector<std::string> outcomes;
  const fs::path undistortion = scratch.path() / "mask-undistort-input";
  outcomes.push_back(outcome(undistortion / "IMG.jpg.png", [&] {
    stageUndistortionMasks({"IMG.jpg"}, scratch.path() / "masks", scratch.path() / "images", undistortion);
  }));
  records::PreparedSampleRecord record;
  record.frameIndex = 1;
  record.viewLabel = "A";
  record.imagePath = image;
  record.maskPath = mask;
  record.imageSize = {12, 7};
  record.isSpherical = true;
  records::PreparedInput input;
  input.imageFolder = image.parent_path();
  input.sphericalManifest = records::SphericalVideoManifest{{}, {{"A", 0, 0}}, {record}};
  const fs::path sfm = scratch.path() / "SFM";
  outcomes.push_back(
      outcome(sfm / "masks" / "A" / "frame-000001.jpg.png", [&] { stageColmapPipelineInput(input, sfm); }));
  return outcomes;
}

// COLMAP reads any bytes under a mask's name with readers of its own: a mask is staged only as a
// whole PNG of its image's size, and anything else is refused by its name before it is staged.
TEST(MaskStaging, OnlyAWholePNGOfItsImagesSizeReachesCOLMAP) {
  const std::string png = encoded(".png", 12, 7);
  struct Case {
    std::string name;
    std::string bytes;
    std::string outcome;
  };
  const std::string unreadable = "Could not read image data from IMG.jpg.png: ";
  std::vector<Case> cases = {
      {"a PNG of its image's size", png, ""},
      {"a PNG of another size", encoded(".png", 10, 7),
       "The mask IMG.jpg.png is 10 x 7 pixels, but its image is 12 x 7. A mask must have its image's size."},
      {"a PNG cut short in its data", png.substr(0, png.size() - 20),
       unreadable + "the PNG is cut short before its last chunk."},
      {"a PNG without its end", png.substr(0, png.size() - 12), unreadable + "the PNG is cut short before its last chunk."},
      {"a PNG's signature alone", png.substr(0, 8), unreadable + "its PNG header is cut short."},
      {"a JPEG named .png", encoded(".jpg", 12, 7), unreadable + "it is not a PNG."},
      {"empty", "", unreadable + "it is not a PNG."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stagingOutcomes(c.bytes), (std::vector<std::string>{c.outcome, c.outcome}));
  }
  const std::vector<fs::path> hostile = image::testing::hostileImageFiles();
  ASSERT_FALSE(hostile.empty()) << "the hostile images are missing";
  for (const fs::path& file : hostile) {
    SCOPED_TRACE(file.filename().string());
    for (const std::string& outcome : stagingOutcomes(bytesOf(file))) EXPECT_EQ(outcome.rfind(unreadable, 0), 0u) << outcome;
  }
}

// The mask check reads a PNG's signature and header as the image decoder does: each of the
// decoder's valid oddities that is a PNG passes at the size the decoder gives it, any other is
// refused as not a PNG.
TEST(MaskStaging, TheMaskCheckAgreesWithTheDecoder) {
  testing::ScratchFolder scratch;
  for (const auto& oddity : imagedecode::testing::imageOddities()) {
    SCOPED_TRACE(oddity.name);
    const fs::path mask = scratch.path() / (oddity.name + ".png");
    writeBytes(mask, oddity.bytes);
    const image::Image decoded =
        image::decodeImageStraight(std::span(reinterpret_cast<const std::uint8_t*>(oddity.bytes.data()), oddity.bytes.size()));
    const bool isPNG = imagedecode::imageFormatOf(oddity.bytes) == imagedecode::ImageFormat::png;
    try {
      checkMaskPNG(mask, {decoded.width, decoded.height});
      EXPECT_TRUE(isPNG);
    } catch (const inputprep::SphericalVideoError& e) {
      EXPECT_FALSE(isPNG) << e.what();
      EXPECT_EQ(std::string(e.what()), "Could not read image data from " + mask.filename().string() + ": it is not a PNG.");
    }
  }
}

// A mask of another format is decoded for undistortion; it too must be of its image's size.
TEST(MaskStaging, ADecodedMaskOfAnotherSizeIsRefused) {
  testing::ScratchFolder scratch;
  writeBytes(scratch.path() / "images" / "IMG.jpg", encoded(".jpg", 12, 7));
  writeBytes(scratch.path() / "masks" / "IMG.jpg", encoded(".jpg", 12, 8));
  try {
    stageUndistortionMasks({"IMG.jpg"}, scratch.path() / "masks", scratch.path() / "images", scratch.path() / "out");
    FAIL() << "staged";
  } catch (const ColmapSfMError& e) {
    EXPECT_EQ(e.kind(), ColmapSfMError::Kind::maskSizeMismatch);
    EXPECT_EQ(std::string(e.what()),
              "The mask IMG.jpg is 12 x 8 pixels, but its image is 12 x 7. A mask must have its image's size.");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "out" / "IMG.jpg.png"));
}

}  // namespace
}  // namespace nimbrel::colmap
