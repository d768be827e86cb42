/*
 * Checks the transform on a tiny numbered picture, where each expected pixel list shows where
 * every pixel went. Matrices come from the test writer's trackMatrix or from FFmpeg's own rotation
 * setter, and mostly pass through displayTransformFromMatrix, so the fixed-point reading is tested
 * along with the geometry. One test asks FFmpeg for the angle of the clockwise matrix, which ties
 * the sign convention to the library.
 */
#include "app/platform/media/display_transform.h"

#include <gtest/gtest.h>

#include "app/platform/media/test_video_writer.h"

extern "C" {
#include <libavutil/display.h>
}

namespace nimbrel::media {
namespace {

// A 3 x 2 picture whose pixels are numbered 0 ... 5 row by row.
image::Image numbered() {
  image::Image picture = image::makeImage(3, 2, 1);
  for (int i = 0; i < 6; ++i) picture.pixels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return picture;
}

struct TransformCase {
  const char* name;
  // Whole-number entries passed to trackMatrix; width and height below are those of the expected
  // output, so quarter turns list 2 x 3.
  int a, b, c, d;
  std::int64_t width, height;
  std::vector<std::uint8_t> pixels;  // row by row
};

TEST(DisplayTransform, TurnsAndMirrorsPicturesAsTheTrackMatrixSays) {
  const TransformCase cases[] = {
      {"identity", 1, 0, 0, 1, 3, 2, {0, 1, 2, 3, 4, 5}},
      // The matrix a portrait phone video stores: its top edge is the stored left edge.
      {"clockwise", 0, 1, -1, 0, 2, 3, {3, 0, 4, 1, 5, 2}},
      {"counter-clockwise", 0, -1, 1, 0, 2, 3, {2, 5, 1, 4, 0, 3}},
      {"half turn", -1, 0, 0, -1, 3, 2, {5, 4, 3, 2, 1, 0}},
      {"mirrored", -1, 0, 0, 1, 3, 2, {2, 1, 0, 5, 4, 3}},
  };
  for (const TransformCase& c : cases) {
    auto matrix = testing::trackMatrix(c.a, c.b, c.c, c.d);
    image::Image out = applyDisplayTransform(numbered(), displayTransformFromMatrix(matrix.data()));
    EXPECT_EQ(out.width, c.width) << c.name;
    EXPECT_EQ(out.height, c.height) << c.name;
    EXPECT_EQ(out.pixels, c.pixels) << c.name;
  }
}

TEST(DisplayTransform, ClockwisePictureIsWhatFFmpegCallsMinusNinetyCounterClockwise) {
  auto matrix = testing::trackMatrix(0, 1, -1, 0);
  EXPECT_DOUBLE_EQ(av_display_rotation_get(matrix.data()), -90.0);
}

TEST(DisplayTransform, SizeAfterTheTransformIsTheBoundingBox) {
  auto matrix = testing::trackMatrix(0, 1, -1, 0);
  // The corners' x values run from -3840 to 0, so the width is 3840 although the rectangle lies
  // left of the origin.
  TransformedSize size = transformedSize(displayTransformFromMatrix(matrix.data()), 1920, 3840);
  EXPECT_DOUBLE_EQ(size.width, 3840);
  EXPECT_DOUBLE_EQ(size.height, 1920);
  size = transformedSize(DisplayTransform{}, 640, 480);
  EXPECT_DOUBLE_EQ(size.width, 640);
  EXPECT_DOUBLE_EQ(size.height, 480);
}

TEST(DisplayTransform, MatrixThatIsNoQuarterTurnLeavesThePictureAsStored) {
  std::int32_t matrix[9];
  // Each entry is about 0.71 in size with a scale of 1, too far from both 0 and 1 to snap.
  av_display_rotation_set(matrix, 45);
  image::Image out = applyDisplayTransform(numbered(), displayTransformFromMatrix(matrix));
  EXPECT_EQ(out.pixels, numbered().pixels);
}

}  // namespace
}  // namespace nimbrel::media
