#include "app/platform/image/image_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "app/base/test_support.h"

namespace nimbrel::image {
namespace {

using base::testing::readText;
using base::testing::TemporaryFolder;
using base::testing::writeText;

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata" / name;
}

struct SizeCase {
  const char* file;
  std::int64_t width;
  std::int64_t height;
};

class StoredSizeTest : public ::testing::TestWithParam<SizeCase> {};

// The stored size, never the orientation-applied one: the JPEG carries orientation 6 and an EXIF
// thumbnail whose frame header comes first in the file; the HEIC carries an irot quarter turn.
TEST_P(StoredSizeTest, ReadsTheStoredPixelSize) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(readImageSize(fixture(c.file)), (ImageSize{c.width, c.height})) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, StoredSizeTest,
    ::testing::Values(SizeCase{"exif_orientation6_thumbnail_4000x3000.jpg", 4000, 3000},
                      SizeCase{"progressive_1024x768.jpg", 1024, 768},
                      SizeCase{"baseline_333x222.jpg", 333, 222},
                      SizeCase{"gradient_1024x768.png", 1024, 768},
                      SizeCase{"lossy_301x203.webp", 301, 203},
                      SizeCase{"lossless_301x203.webp", 301, 203},
                      SizeCase{"extended_alpha_257x129.webp", 257, 129},
                      SizeCase{"irot_stored_64x48.heic", 64, 48}));

ImageSizeError::Kind errorKindOf(const std::string& bytes) {
  std::istringstream stream(bytes);
  try {
    ImageSize size = readImageSize(stream, "/a/b/x.img");
    ADD_FAILURE() << "read " << size.width << "x" << size.height;
  } catch (const ImageSizeError& error) {
    EXPECT_EQ(error.file(), "/a/b/x.img");
    return error.kind();
  }
  return ImageSizeError::Kind::unreadable;
}

TEST(ReadImageSize, ErrorTextsUseTheFileName) {
  EXPECT_EQ(describe(ImageSizeError::Kind::unreadable, "/a/b/IMG_0001.jpg"),
            "Could not read image metadata for IMG_0001.jpg.");
  EXPECT_EQ(describe(ImageSizeError::Kind::missingDimensions, "/a/b/IMG_0001.jpg"),
            "Image dimensions are missing for IMG_0001.jpg.");
}

TEST(ReadImageSize, TextFileNamedJpgAndMissingFileAreUnreadable) {
  TemporaryFolder folder;
  writeText(folder.path() / "a.jpg", "this is not an image, only text\n");
  try {
    readImageSize(folder.path() / "a.jpg");
    FAIL();
  } catch (const ImageSizeError& error) {
    EXPECT_EQ(error.kind(), ImageSizeError::Kind::unreadable);
    EXPECT_STREQ(error.what(), "Could not read image metadata for a.jpg.");
  }
  // A FIFO with no writer is refused rather than waited on (this test would hang).
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.jpg").c_str(), 0600), 0);
  for (auto path : {folder.path() / "missing.jpg", folder.path(), folder.path() / "pipe.jpg"}) {
    try {
      readImageSize(path);
      FAIL() << path;
    } catch (const ImageSizeError& error) {
      EXPECT_EQ(error.kind(), ImageSizeError::Kind::unreadable);
    }
  }
}

// A header cut anywhere before the frame size, or a segment whose length runs past the end,
// is unreadable; the reader never reads beyond the bytes it has.
TEST(ReadImageSize, TruncatedHeadersAreUnreadable) {
  for (const char* name : {"exif_orientation6_thumbnail_4000x3000.jpg", "progressive_1024x768.jpg",
                           "gradient_1024x768.png", "lossy_301x203.webp",
                           "lossless_301x203.webp", "extended_alpha_257x129.webp",
                           "irot_stored_64x48.heic"}) {
    std::string bytes = readText(fixture(name));
    for (size_t cut : {size_t{0}, size_t{2}, size_t{3}, size_t{11}, size_t{20}, size_t{25}}) {
      EXPECT_EQ(errorKindOf(bytes.substr(0, cut)), ImageSizeError::Kind::unreadable)
          << name << " cut at " << cut;
    }
  }
  // The EXIF segment (with its thumbnail) is whole, but the file ends before the real frame.
  std::string jpeg = readText(fixture("exif_orientation6_thumbnail_4000x3000.jpg"));
  size_t exifLength = static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]);
  EXPECT_EQ(errorKindOf(jpeg.substr(0, 4 + exifLength + 2)), ImageSizeError::Kind::unreadable);
  std::string longSegment = jpeg.substr(0, 4) + "\xff\xff" + jpeg.substr(6, 40);
  EXPECT_EQ(errorKindOf(longSegment), ImageSizeError::Kind::unreadable);
}

TEST(ReadImageSize, ZeroSidesAreMissingDimensions) {
  std::string png = readText(fixture("gradient_1024x768.png"));
  std::string zeroWidth = png;
  zeroWidth.replace(16, 4, std::string(4, '\0'));
  EXPECT_EQ(errorKindOf(zeroWidth), ImageSizeError::Kind::missingDimensions);

  // A JPEG frame header of height 0 (height given later by a DNL marker).
  std::string jpeg = readText(fixture("baseline_333x222.jpg"));
  size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = 0;
  jpeg[sof + 6] = 0;
  EXPECT_EQ(errorKindOf(jpeg), ImageSizeError::Kind::missingDimensions);
}

TEST(ReadImageSize, BrokenSignaturesAreUnreadable) {
  std::string webp = readText(fixture("lossy_301x203.webp"));
  webp[12 + 8 + 3] = 0;  // VP8 start code broken
  EXPECT_EQ(errorKindOf(webp), ImageSizeError::Kind::unreadable);
  std::string png = readText(fixture("gradient_1024x768.png"));
  png.replace(12, 4, "IDAT");  // first chunk is not IHDR
  EXPECT_EQ(errorKindOf(png), ImageSizeError::Kind::unreadable);
  EXPECT_EQ(errorKindOf(std::string("\xff\xd8\xff\xd9", 4)), ImageSizeError::Kind::unreadable);
}

}  // namespace
}  // namespace nimbrel::image
