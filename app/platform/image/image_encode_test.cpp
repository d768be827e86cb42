/*
 * Round-trips small images through the encoders and the decoder to check what survives. JPEG must
 * lose metadata and alpha yet keep the colour, within a tolerance because it is lossy; PNG must
 * return identical samples. Images whose buffer does not match their dimensions must be refused.
 */
#include "app/platform/image/image_encode.h"

#include <gtest/gtest.h>

#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_test_support.h"

namespace nimbrel::image {
namespace {

// True when any APPn segment other than JFIF's APP0 comes before the scan.
bool hasMetadataSegment(const std::vector<std::uint8_t>& jpeg) {
  // Skips the two-byte start-of-image marker, so at always rests on a segment's 0xFF.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xDA) return false;
    if (marker >= 0xE1 && marker <= 0xEF) return true;
    // The big-endian length counts its own two bytes but not the marker: length bytes 00 10
    // advance at by 18.
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return false;
}

TEST(EncodeJPEG, WritesOnlyPixelsAndDropsAlpha) {
  std::vector<std::uint8_t> tagged = testing::withJpegOrientation(
      testing::encoded(testing::coordinateImage(40, 30), ".jpg"), 6);
  ASSERT_TRUE(hasMetadataSegment(tagged));
  // Orientation 6 is a quarter turn, so the 40x30 source decodes as 30x40, and the written file
  // must keep that size without a tag.
  Image upright = decodeImageOriented(tagged);
  std::vector<std::uint8_t> written = encodeJPEG(upright, 0.9);
  EXPECT_FALSE(hasMetadataSegment(written));
  Image again = decodeImageOriented(written);
  EXPECT_EQ(again.width, 30);
  EXPECT_EQ(again.height, 40);

  Image translucent = makeImage(8, 8, 4);
  for (std::size_t i = 0; i < translucent.pixels.size(); i += 4) {
    // Fully transparent but red 200: blending with alpha would lose the red, while dropping alpha
    // keeps it.
    translucent.pixels[i] = 200, translucent.pixels[i + 3] = 0;
  }
  Image back = decodeImageOriented(encodeJPEG(translucent, 0.9));
  EXPECT_EQ(back.channels, 3);
  EXPECT_NEAR(back.pixel(3, 3)[0], 200, 3);
}

TEST(EncodePNG, KeepsGreyAndStraightAlphaExactly) {
  Image grey = makeImage(3, 2, 1);
  grey.pixels = {0, 50, 100, 150, 200, 255};
  Image greyBack = decodeImageOriented(encodePNG(grey));
  EXPECT_EQ(greyBack.channels, 1);
  EXPECT_EQ(greyBack.pixels, grey.pixels);

  Image rgba = makeImage(1, 1, 4);
  // The low alpha exposes premultiplying: 200 at alpha 10 would be stored as 8 and come back as
  // 204.
  rgba.pixels = {200, 100, 50, 10};
  EXPECT_EQ(decodeImageStraight(encodePNG(rgba)).pixels, rgba.pixels);
}

TEST(Encode, RefusesAnImageWithoutPixels) {
  EXPECT_THROW(encodeJPEG(Image{}, 0.9), ImageEncodeError);
  Image wrong = makeImage(2, 2, 3);
  wrong.pixels.pop_back();
  EXPECT_THROW(encodePNG(wrong), ImageEncodeError);
}

}  // namespace
}  // namespace nimbrel::image
