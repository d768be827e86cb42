#include "app/platform/image/image_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "app/base/test_support.h"
#include "app/platform/image/image_test_support.h"
#include "platform/image-decode/image_oddities.h"

namespace nimbrel::image {
namespace {

using base::testing::readText;
using base::testing::TemporaryFolder;
using base::testing::withinFifoHangGuard;
using base::testing::writeText;
using testing::animatedWebp;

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

// The header reader seeks past metadata, so a frame header after 17 MiB of APP segments is found
// reading little of them; what bounds it is the bytes it reads: a file that begins as a JPEG but
// holds no marker (a sparse file here) is not an image the app reads, whatever its size, and says so.
TEST(ReadImageSize, TheBoundIsOnTheBytesReadNotWhereTheHeaderLies) {
  TemporaryFolder folder;
  const std::string start("\xFF\xD8\xFF", 3);
  const std::filesystem::path far = folder.path() / "far.jpg";
  writeText(far, start);
  std::filesystem::resize_file(far, std::uintmax_t{64} << 20);
  try {
    readImageSize(far);
    ADD_FAILURE() << "sized";
  } catch (const ImageSizeError& error) {
    EXPECT_EQ(error.kind(), ImageSizeError::Kind::unreadable);
    EXPECT_EQ(std::string(error.what()), "far.jpg is not an image the app reads: no image header was found in the 16 MiB read of it.");
    EXPECT_EQ(error.reason, "no image header was found in the 16 MiB read of it");
  }
}

// Pictures whose header lies far past their first 64 KiB, or whose first chunk outgrows them, are
// sized from a file and from a stream as the decoder reads them.
TEST(ReadImageSize, HeadersPastTheFirstBytesAreFound) {
  TemporaryFolder folder;
  for (const imagedecode::testing::Oddity& picture : imagedecode::testing::longHeadedPictures()) {
    const std::filesystem::path file = folder.path() / picture.name;
    writeText(file, picture.bytes);
    const ImageSize expected{picture.width, picture.height};
    EXPECT_EQ(readImageSize(file), expected) << picture.name;
    std::istringstream stream(picture.bytes);
    EXPECT_EQ(readImageSize(stream, file), expected) << picture.name;
  }
}

// What every decoder refuses from the header, the size readers refuse with the decoders' words:
// a picture whose decode would hold more than the budget (with its real size when its count passes
// 64 bits), and an animated WebP.
TEST(ReadImageSize, PicturesTheDecodersRefuseHaveNoSize) {
  TemporaryFolder folder;
  const struct {
    const char* name;
    std::string bytes;
    ImageSizeError::Kind kind;
    std::string message;
  } cases[] = {
      {"bomb.png", readText(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/orvane-fuzz/image/bomb-20000x20000.png"),
       ImageSizeError::Kind::tooLarge,
       "bomb.png is larger than the app decodes: 20000 x 20000 pixels of 4 channels at 8 bits, which take 2.98 GiB "
       "to decode, more than the 2 GiB it decodes an image in."},
      {"wraps.png", imagedecode::testing::pngHeader(0x7fffffff, 0x7fffffff, 16, 6), ImageSizeError::Kind::tooLarge,
       "wraps.png is larger than the app decodes: 2147483647 x 2147483647 pixels of 4 channels at 16 bits, which "
       "take more than 16 EiB to decode, more than the 2 GiB it decodes an image in."},
      {"animated.webp", animatedWebp(), ImageSizeError::Kind::unreadable,
       "animated.webp is not an image the app reads: it is an animated WebP."},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = folder.path() / c.name;
    writeText(file, c.bytes);
    try {
      readImageSize(file);
      ADD_FAILURE() << c.name << ": sized";
    } catch (const ImageSizeError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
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
  // A FIFO with no writer is refused rather than waited on: the probe opens without waiting and
  // then looks at what it opened.
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.jpg").c_str(), 0600), 0);
  for (auto path : {folder.path() / "missing.jpg", folder.path(), folder.path() / "pipe.jpg"}) {
    const std::optional<ImageSizeError::Kind> kind = withinFifoHangGuard(path, [path]() -> std::optional<ImageSizeError::Kind> {
      try {
        readImageSize(path);
      } catch (const ImageSizeError& error) {
        return error.kind();
      }
      return std::nullopt;
    });
    EXPECT_EQ(kind, ImageSizeError::Kind::unreadable) << path;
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
