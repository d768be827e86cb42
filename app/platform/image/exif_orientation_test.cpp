#include "app/platform/image/exif_orientation.h"

#include <gtest/gtest.h>

#include "app/platform/image/image_test_support.h"

namespace nimbrel::image {
namespace {

using testing::ByteVector;

ByteVector smallJpeg() { return testing::encoded(testing::coordinateImage(4, 2), ".jpg"); }
ByteVector smallPng() { return testing::encoded(testing::coordinateImage(4, 2), ".png"); }

TEST(ExifOrientation, ReadsTheTagFromJpegPngAndWebP) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    EXPECT_EQ(exifOrientation(testing::withJpegOrientation(smallJpeg(), orientation, false)),
              orientation);
    EXPECT_EQ(exifOrientation(testing::withJpegOrientation(smallJpeg(), orientation, true)),
              orientation);
    EXPECT_EQ(exifOrientation(testing::withPngOrientation(smallPng(), orientation)), orientation);
  }
  // A WebP container with an EXIF chunk (odd-sized first chunk, so the padding rule matters).
  ByteVector tiff = testing::tiffWithOrientation(8, false);
  ByteVector webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P',
                     'V', 'P', '8', 'X', 3, 0, 0, 0, 1, 2, 3, 0};
  webp.insert(webp.end(), {'E', 'X', 'I', 'F', static_cast<std::uint8_t>(tiff.size()), 0, 0, 0});
  webp.insert(webp.end(), tiff.begin(), tiff.end());
  EXPECT_EQ(exifOrientation(webp), 8);
}

// The tag is found wherever the decoder reads on to it: after stray bytes, a stuffed FF 00 pair
// or fill bytes between the encoder's APP0 and the EXIF segment, the decoder warns and decodes the
// picture, so the picture must be turned as the tag says.
TEST(ExifOrientation, FoundPastWhatTheDecoderPassesOver) {
  const struct {
    const char* name;
    ByteVector gap;
  } cases[] = {
      {"two stray bytes", {0x12, 0x34}},
      {"a stuffed pair", {0xFF, 0x00}},
      {"a stray FF before a stuffed pair", {0x00, 0xFF, 0xFF, 0x00}},
      {"fill bytes", {0xFF, 0xFF}},
      {"a restart marker", {0xFF, 0xD3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exifOrientation(testing::withJpegOrientationAfterGap(smallJpeg(), 6, c.gap)), 6) << c.name;
  }
  // Past the end of the image nothing of the picture is read, and no tag is either.
  EXPECT_EQ(exifOrientation(testing::withJpegOrientationAfterGap(smallJpeg(), 6, {0xFF, 0xD9})), 1);
}

TEST(ExifOrientation, AnythingMissingOrBrokenMeansAsStored) {
  EXPECT_EQ(exifOrientation(smallJpeg()), 1);
  EXPECT_EQ(exifOrientation(smallPng()), 1);
  EXPECT_EQ(exifOrientation(ByteVector{}), 1);
  EXPECT_EQ(exifOrientation(testing::withJpegOrientation(smallJpeg(), 9)), 1);
  EXPECT_EQ(exifOrientation(testing::withJpegOrientation(smallJpeg(), 0)), 1);

  // Every cut of a tagged file is read without going past its end.
  ByteVector tagged = testing::withJpegOrientation(smallJpeg(), 6);
  for (std::size_t size = 0; size < 60; ++size) {
    ByteVector cut(tagged.begin(), tagged.begin() + static_cast<std::ptrdiff_t>(size));
    int value = exifOrientation(cut);
    EXPECT_TRUE(value == 1 || value == 6);
  }
  // A segment length running past the end, and an IFD entry count larger than the block.
  ByteVector overlong = tagged;
  overlong[4] = 0xFF;
  EXPECT_EQ(exifOrientation(overlong), 1);
  ByteVector tiff = testing::tiffWithOrientation(6, false);
  tiff[8] = 0xFF, tiff[9] = 0xFF;
  EXPECT_EQ(tiffOrientation(tiff), 1);
}

}  // namespace
}  // namespace nimbrel::image
