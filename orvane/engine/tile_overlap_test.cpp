/*
 * Pins the tile lists that overlappedTiles and tileTaken give for hand-built records, on a grid of
 * 4 x 4 tiles. The records have an isotropic conic, so the expected reach follows from one number.
 */
#include "orvane/engine/tile_overlap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ProjectedSplatGpu record(float cx, float cy, float ex, float ey, float conic, float opacity) {
  ProjectedSplatGpu r{};
  r.centre[0] = cx, r.centre[1] = cy;
  r.extent[0] = ex, r.extent[1] = ey;
  r.conic[0] = conic, r.conic[1] = 0, r.conic[2] = conic;
  r.opacity = opacity;
  return r;
}

TEST(TileOverlap, CentreTileTakenEvenAtZeroOpacity) {
  // Pixel (20, 5) lies in tile (1, 0), which is index 1 + 0 * 4 = 1.
  EXPECT_THAT(overlappedTiles(record(20, 5, 0, 0, 1, 0), 4, 4), ElementsAre(1u));
}

TEST(TileOverlap, NonFiniteOrOffImageHasNoTiles) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_THAT(overlappedTiles(record(nan, 5, 4, 4, 1, 1), 4, 4), IsEmpty());
  EXPECT_THAT(overlappedTiles(record(5, 5, inf, 4, 1, 1), 4, 4), IsEmpty());
  EXPECT_THAT(overlappedTiles(record(-30, 5, 10, 4, 1, 1), 4, 4), IsEmpty());  // cx + ex < 0
}

TEST(TileOverlap, RowByRowAndCutByTheGaussianNotTheBox) {
  // Isotropic sigma 4 px (conic 1/16), opaque: ln(255) = 5.54, so the reach is about 13.3 px.
  const auto tiles = overlappedTiles(record(16, 16, 14, 14, 1.0f / 16, 1), 4, 4);
  // The box spans 2 to 30 on both axes, so it meets columns and rows 0 and 1.
  EXPECT_THAT(tiles, ElementsAre(0u, 1u, 4u, 5u));
  // A box reaching into tile (2, 1) while the Gaussian stays below 1/255 there.
  EXPECT_FALSE(tileTaken(record(16, 24, 20, 4, 1.0f / 4, 1), 2, 1));
  // With sigma 2 the reach is about 6.7 px; tile 2 starts at x = 32, 16 px from the first centre
  // but 2 px from this one.
  EXPECT_TRUE(tileTaken(record(30, 24, 20, 4, 1.0f / 4, 1), 2, 1));
}

}  // namespace
}  // namespace orvane
