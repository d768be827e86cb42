/*
 * Checks the size arithmetic on its own, then the pixels of a real reduction. The expected values
 * are exact, so a change in rounding or in the interpolation method shows up here.
 */
#include "app/platform/image/image_resize.h"

#include <gtest/gtest.h>

namespace nimbrel::image {
namespace {

TEST(FittedSize, KeepsTheAspectRatioAndNeverEnlarges) {
  struct Case {
    std::int64_t width, height, limit, expectedWidth, expectedHeight;
  };
  // Covers landscape, portrait, square, already fitting and a zero limit. In 333x222 at 100 the
  // short side is 66.67 and rounds to 67; 5000x1 meets the minimum of 1.
  for (const Case& c : {Case{3840, 1920, 1024, 1024, 512}, Case{4000, 3000, 1024, 1024, 768},
                        Case{3024, 4032, 1024, 768, 1024}, Case{1600, 1600, 1024, 1024, 1024},
                        Case{1024, 1024, 1024, 1024, 1024}, Case{500, 300, 1024, 500, 300},
                        Case{5000, 1, 100, 100, 1}, Case{333, 222, 100, 100, 67},
                        Case{500, 300, 0, 500, 300}}) {
    FittedSize size = fittedSize(c.width, c.height, c.limit);
    EXPECT_EQ(size.width, c.expectedWidth) << c.width << "x" << c.height << " @" << c.limit;
    EXPECT_EQ(size.height, c.expectedHeight) << c.width << "x" << c.height << " @" << c.limit;
  }
}

TEST(DownscaledToFit, AveragesTheCoveredArea) {
  // Each 2x2 block holds 0, 100, 200 and 40: its mean is 85.
  Image grey = makeImage(4, 4, 1);
  const std::uint8_t block[2][2] = {{0, 100}, {200, 40}};
  for (int y = 0; y < 4; ++y) {
    // The modulo tiles the block over the image, so each output pixel covers exactly one whole
    // block: 340 / 4 = 85.
    for (int x = 0; x < 4; ++x) grey.pixel(x, y)[0] = block[y % 2][x % 2];
  }
  Image half = downscaledToFit(grey, 2);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 2);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{85, 85, 85, 85}));

  Image small = makeImage(10, 6, 3);
  // A single non-zero sample makes the comparison below notice if the pixels are not carried over.
  small.pixels[0] = 9;
  Image same = downscaledToFit(small, 20);
  EXPECT_EQ(same.width, 10);
  EXPECT_EQ(same.pixels, small.pixels);
}

}  // namespace
}  // namespace nimbrel::image
