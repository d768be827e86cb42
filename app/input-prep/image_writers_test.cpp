#include "app/input-prep/image_writers.h"

#include <gtest/gtest.h>

#include "app/input-prep/spherical_video_error.h"
#include "app/input-prep/test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"
#include "platform/image-decode/image_oddities.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

bool hasExifSegment(const fs::path& jpeg) {
  std::string bytes = records::testing::readText(jpeg);
  return bytes.find("Exif") != std::string::npos;
}

TEST(ReencodeImageAsJPEG, AppliesTheOrientationAndWritesNoMetadata) {
  TemporaryFolder folder;
  // Stored 400 x 300 with a quarter-turn tag: the picture is 300 x 400.
  fs::path source = folder.path() / "in" / "IMG_0001.JPG";
  image::testing::writeBytes(
      source, image::testing::withJpegOrientation(
                  image::testing::encoded(image::testing::coordinateImage(400, 300), ".jpg"), 6));
  ASSERT_TRUE(hasExifSegment(source));

  fs::path destination = folder.path() / "images" / "IMG_0001.jpg";
  records::ImageSize written = reencodeImageAsJPEG(source, destination);
  EXPECT_EQ(written, (records::ImageSize{300, 400}));
  EXPECT_EQ(image::readImageSize(destination), (records::ImageSize{300, 400}));
  EXPECT_FALSE(hasExifSegment(destination));

  // A PNG source becomes a JPEG whatever the destination's name says.
  fs::path png = testing::writeImage(folder.path() / "in" / "p.png", 20, 10);
  reencodeImageAsJPEG(png, folder.path() / "images" / "p.png");
  EXPECT_EQ(records::testing::readText(folder.path() / "images" / "p.png").substr(0, 2), "\xFF\xD8");
}

TEST(ReencodeImageAsJPEG, Errors) {
  TemporaryFolder folder;
  records::testing::writeText(folder.path() / "c.jpg", "not an image");
  EXPECT_THROW(reencodeImageAsJPEG(folder.path() / "c.jpg", folder.path() / "out.jpg"),
               image::ImageSizeError);
  // A valid header over broken data: the size reads, the pixels do not. A JPEG whose data stops
  // halfway is no picture either, though its decoder would make up the rest.
  std::string png = records::testing::readText(testing::writeImage(folder.path() / "d.png", 64, 64));
  records::testing::writeText(folder.path() / "d.png", png.substr(0, 40));
  std::string jpeg = records::testing::readText(testing::writeImage(folder.path() / "e.jpg", 640, 480));
  const std::size_t scan = jpeg.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  records::testing::writeText(folder.path() / "e.jpg", jpeg.substr(0, scan + (jpeg.size() - scan) / 2));
  for (const char* name : {"d.png", "e.jpg"}) {
    try {
      reencodeImageAsJPEG(folder.path() / name, folder.path() / "out.jpg");
      ADD_FAILURE() << name << ": no error";
    } catch (const SphericalVideoError& error) {
      EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotReadImage);
      EXPECT_EQ(std::string(error.what()),
                "Could not read image data from " + std::string(name) + ": its image data is damaged or cut short.");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "out.jpg")) << name;
  }
}

TEST(WriteDownscaledImage, LimitsTheLongestSideAndReusesAReadableResult) {
  TemporaryFolder folder;
  fs::path source = testing::writeImage(folder.path() / "pano.jpg", 3840, 1920);
  fs::path destination = folder.path() / "images-1024" / "view" / "pano.jpg";
  EXPECT_EQ(writeDownscaledImage(source, destination, 1024), (records::ImageSize{1024, 512}));
  EXPECT_EQ(image::readImageSize(destination), (records::ImageSize{1024, 512}));
  fs::remove(source);  // the second call must not need the source
  EXPECT_EQ(writeDownscaledImage(source, destination, 1024), (records::ImageSize{1024, 512}));

  // Smaller images are never enlarged; masks stay one-channel PNG files.
  fs::path mask = testing::writeMask(folder.path() / "m.jpg.png", 600, 300);
  fs::path maskOut = folder.path() / "masks-1024" / "m.jpg.png";
  EXPECT_EQ(writeDownscaledImage(mask, maskOut, 1024), (records::ImageSize{600, 300}));
  image::Image reread = image::decodeImageOriented(maskOut);
  EXPECT_EQ(reread.channels, 1);
  EXPECT_EQ(reread.pixel(10, 10)[0], 255);

  // A broken earlier result is not reused.
  records::testing::writeText(folder.path() / "broken.jpg", "half");
  fs::path fresh = testing::writeImage(folder.path() / "fresh.jpg", 50, 40);
  EXPECT_EQ(writeDownscaledImage(fresh, folder.path() / "broken.jpg", 1024),
            (records::ImageSize{50, 40}));

  EXPECT_THROW(writeDownscaledImage(folder.path() / "missing.jpg", folder.path() / "x.jpg", 100),
               SphericalVideoError);
}

// A picture of a folder prepared earlier that cannot be downscaled is refused by its name and
// what is wrong with it, as the decoder says it of the same bytes: over the budget with its size,
// too many scans, no image, cut short.
TEST(WriteDownscaledImage, SaysWhatIsWrongWithAPictureItCannotRead) {
  TemporaryFolder folder;
  const auto bytesOf = [](const fs::path& file) {
    const std::string text = records::testing::readText(file);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const std::string png = records::testing::readText(testing::writeImage(folder.path() / "whole.png", 64, 64));
  const std::string scans = imagedecode::testing::jpegOfScans(16, 16, 501);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* says;  // a part of the decoder's reason
  } cases[] = {
      {"v0_bomb-20000x20000.png", bytesOf(fs::path(NIMBREL_SOURCE_DIR) / "testdata/orvane-fuzz/image/bomb-20000x20000.png"),
       "20000 x 20000 pixels"},
      {"v0_scans.jpg", std::vector<std::uint8_t>(scans.begin(), scans.end()), "more than 500 scans"},
      {"v0_text.jpg", std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, ""},
      {"v0_cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + 40), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = folder.path() / "in" / c.name;
    image::testing::writeBytes(source, c.bytes);
    std::string reason;
    try {
      image::decodeImageOriented(c.bytes);
      FAIL() << "decodes";
    } catch (const image::ImageDecodeError& error) {
      reason = error.what();
    }
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    try {
      writeDownscaledImage(source, folder.path() / "out" / c.name, 1024);
      ADD_FAILURE() << "written";
    } catch (const SphericalVideoError& error) {
      EXPECT_EQ(error.kind(), SphericalVideoError::Kind::couldNotReadImage);
      EXPECT_EQ(std::string(error.what()), "Could not read image data from " + std::string(c.name) + ": " + reason);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "out" / c.name));
  }
}

}  // namespace
}  // namespace nimbrel::inputprep
