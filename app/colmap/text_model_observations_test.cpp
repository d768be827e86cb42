#include "app/colmap/text_model_observations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::ScratchFolder;

constexpr const char* imagesHeader =
    "# Image list with two lines of data per image:\n"
    "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
    "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
constexpr const char* pointsHeader =
    "# 3D point list with one line of data per point:\n"
    "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";

// Image 1 loses observations 1 and 3, image 3 its observation 0. Point 6 keeps one observation
// and goes; point 7 keeps two, one of them moved up an index; point 8 follows image 1's renumbering.
TEST(TextModelObservations, ObservationsWithoutPositionLeaveTheImagesAndTheirTracks) {
  ScratchFolder scratch;
  const auto folder = scratch.path();
  std::ofstream(folder / "images.txt")
      << imagesHeader << "# Number of images: 4, mean observations per image: 2.25\n"
      << "1 1 0 0 0 0.5 0 0 1 view 01.jpg\n"
         "10 20 5 nan nan 6 30 40 -1 -nan inf 7 50 60 8\n"
         "2 1 0 0 0 1.5 0 0 1 view_02.jpg\n"
         "1 2 5 3 4 6 5 6 8 7 8 7\n"
         "3 1 0 0 0 2.5 0 0 1 view_03.jpg\n"
         "inf 1 -1 11 12 7\n"
         "4 1 0 0 0 3.5 0 0 1 view_04.jpg\n"
         "\n";
  std::ofstream(folder / "points3D.txt")
      << pointsHeader << "# Number of points: 4, mean track length: 2.25\n"
      << "5 0.5 1 2 10 20 30 0.25 1 0 2 0\n"
         "6 1.5 1 2 10 20 30 0.25 1 1 2 1\n"
         "7 2.5 1 2 10 20 30 0.25 1 3 2 3 3 1\n"
         "8 3.5 1 2 10 20 30 0.25 2 2 1 4\n";

  EXPECT_EQ(removeObservationsWithoutPosition(folder), 3);

  EXPECT_EQ(readText(folder / "images.txt"),
            std::string(imagesHeader) + "# Number of images: 4, mean observations per image: 1.5\n" +
                "1 1 0 0 0 0.5 0 0 1 view 01.jpg\n"
                "10 20 5 30 40 -1 50 60 8\n"
                "2 1 0 0 0 1.5 0 0 1 view_02.jpg\n"
                "1 2 5 3 4 -1 5 6 8 7 8 7\n"
                "3 1 0 0 0 2.5 0 0 1 view_03.jpg\n"
                "11 12 7\n"
                "4 1 0 0 0 3.5 0 0 1 view_04.jpg\n"
                "\n");
  EXPECT_EQ(readText(folder / "points3D.txt"),
            std::string(pointsHeader) + "# Number of points: 3, mean track length: 2\n" +
                "5 0.5 1 2 10 20 30 0.25 1 0 2 0\n"
                "7 2.5 1 2 10 20 30 0.25 2 3 3 0\n"
                "8 3.5 1 2 10 20 30 0.25 2 2 1 2\n");
}

TEST(TextModelObservations, AModelWithEveryPositionIsNotRewritten) {
  // Spacing a rewrite would not keep, and a point whose track is already short; the second model's
  // names spell "nan" and "inf", so it is read through.
  for (const char* name : {"a.jpg", "banana info.jpg"}) {
    SCOPED_TRACE(name);
    ScratchFolder scratch;
    const auto folder = scratch.path();
    const std::string images = std::string("# Number of images: 1, mean observations per image: 1\n") +
                               "1 1 0 0 0 0 0 0 1 " + name + "\n1e3  2 -1 3 4 9 \n";
    const std::string points = "# Number of points: 1, mean track length: 1\n9 0 0 0 1 2 3 0.5  1 1\n";
    std::ofstream(folder / "images.txt") << images;
    std::ofstream(folder / "points3D.txt") << points;
    EXPECT_EQ(removeObservationsWithoutPosition(folder), 0);
    EXPECT_EQ(readText(folder / "images.txt"), images);
    EXPECT_EQ(readText(folder / "points3D.txt"), points);
    fs::remove(folder / "images.txt");
    EXPECT_THROW(removeObservationsWithoutPosition(folder), fs::filesystem_error);
  }
}

// Names that spell "nan" or "inf", one of them a whole field, are no positions: only the real NaN
// goes, with the point it leaves seen once, and every name stays as it was.
TEST(TextModelObservations, NamesThatSpellNonFiniteValuesAreNoObservations) {
  ScratchFolder scratch;
  const auto folder = scratch.path();
  std::ofstream(folder / "images.txt")
      << imagesHeader << "# Number of images: 3, mean observations per image: 1.3333333333333333\n"
      << "1 1 0 0 0 0.5 0 0 1 banana_12.jpg\n"
         "5 6 7 nan 1 8\n"
         "2 1 0 0 0 1.5 0 0 1 maintenance inf 3.jpg\n"
         "1 2 7 3 4 8\n"
         "3 1 0 0 0 2.5 0 0 1 nan\n"
         "\n";
  std::ofstream(folder / "points3D.txt")
      << pointsHeader << "# Number of points: 2, mean track length: 2\n"
      << "7 0.5 1 2 10 20 30 0.25 1 0 2 0\n"
         "8 1.5 1 2 10 20 30 0.25 1 1 2 1\n";

  EXPECT_EQ(removeObservationsWithoutPosition(folder), 1);

  EXPECT_EQ(readText(folder / "images.txt"),
            std::string(imagesHeader) +
                "# Number of images: 3, mean observations per image: 0.66666666666666663\n" +
                "1 1 0 0 0 0.5 0 0 1 banana_12.jpg\n"
                "5 6 7\n"
                "2 1 0 0 0 1.5 0 0 1 maintenance inf 3.jpg\n"
                "1 2 7 3 4 -1\n"
                "3 1 0 0 0 2.5 0 0 1 nan\n"
                "\n");
  EXPECT_EQ(readText(folder / "points3D.txt"),
            std::string(pointsHeader) + "# Number of points: 1, mean track length: 2\n" +
                "7 0.5 1 2 10 20 30 0.25 1 0 2 0\n");
}

// The file is read in pieces of 1 MiB: a lone "nan" or "inf" across the seam of two is still
// found, on an observation line longer than a piece.
TEST(TextModelObservations, APositionAcrossTheSeamOfTwoReadsIsFound) {
  constexpr std::size_t seam = 1 << 20;
  for (const char* value : {"nan", "-inf"}) {
    for (std::size_t before : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(value) + " at " + std::to_string(before) + " bytes before the seam");
      ScratchFolder scratch;
      const auto folder = scratch.path();
      std::string text = "1 1 0 0 0 0 0 0 1 a.jpg\n";
      const auto padding = seam - before - text.size() - (value[0] == '-' ? 1 : 0);
      const std::size_t triples = padding / 7 - 1;
      for (std::size_t i = 0; i < triples; ++i) text += "1 1 -1 ";
      const auto rest = padding - 7 * triples;  // 7 to 13: one more triple, its x widened
      text += "1" + std::string(rest - 7, '0') + " 1 -1 ";
      text += value;
      ASSERT_EQ(text.find(value + (value[0] == '-' ? 1 : 0)), seam - before);
      text += " 5 -1\n";
      std::ofstream(folder / "images.txt") << text;
      std::ofstream(folder / "points3D.txt") << "";
      EXPECT_EQ(removeObservationsWithoutPosition(folder), 1);
      EXPECT_EQ(readText(folder / "images.txt").find(value), std::string::npos);
    }
  }
}

// A model of megabytes goes out through the rewrite's buffer, written to the file at
// kRewriteFlushBytes: what the removal holds of either file stays below that and one line, never
// the file.
TEST(TextModelObservations, ARewriteHoldsItsBufferNotTheFile) {
  ScratchFolder scratch;
  const auto folder = scratch.path();
  constexpr int kImages = 160;
  constexpr int kObservations = 1000;
  std::string images = imagesHeader;
  std::string points = pointsHeader;
  std::size_t longestLine = 0;
  for (int image = 1; image <= kImages; ++image) {
    images += std::to_string(image) + " 1 0 0 0 0.5 0 0 1 view_" + std::to_string(image) + ".jpg\n";
    std::string observations;
    for (int i = 0; i < kObservations; ++i) {
      observations += image % 10 == 0 && i == 0 ? "nan nan -1 " : "123.456 789.012 " + std::to_string(i) + " ";
    }
    longestLine = std::max(longestLine, observations.size());
    images += observations + "\n";
  }
  for (int point = 1; point < kObservations; ++point) {
    for (int image = 1; image < kImages; image += 2) {
      points += std::to_string(point * kImages + image) + " 0.5 1.5 2.5 128 128 128 0.25 " + std::to_string(image) +
                " " + std::to_string(point) + " " + std::to_string(image + 1) + " " + std::to_string(point) + "\n";
    }
  }
  ASSERT_GT(images.size(), 2 * kRewriteFlushBytes);
  ASSERT_GT(points.size(), 2 * kRewriteFlushBytes);
  std::ofstream(folder / "images.txt") << images;
  std::ofstream(folder / "points3D.txt") << points;

  ObservationRemovalHeld held;
  EXPECT_EQ(removeObservationsWithoutPosition(folder, held), kImages / 10);
  EXPECT_GT(held.mostBufferedBytes, 0u);
  EXPECT_LE(held.mostBufferedBytes, kRewriteFlushBytes + longestLine + 1);
  EXPECT_EQ(readText(folder / "images.txt").find("nan"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::colmap
