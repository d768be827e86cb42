/*
 * Writes small text models and checks when a header's number is used, which lines count without
 * one, and how odd headers and bytes are treated.
 */
#include "app/colmap/text_model_counts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Headers and data disagree on purpose, so the result shows which was used. The images header
// gives 128, its first run of digits, and a header of 0 still wins over the data line.
TEST(TextModelCounts, HeaderNumbersWin) {
  ScratchFolder scratch;
  const auto folder = scratch.path();
  std::ofstream(folder / "cameras.txt") << "# Camera list\n# Number of cameras: 2\n1 PINHOLE 1 1 1 1 1 1\n";
  std::ofstream(folder / "images.txt")
      << "# Number of images: 128, mean observations per image: 345.25\n1 1 0 0 0 0 0 0 1 a.jpg\n\n";
  std::ofstream(folder / "points3D.txt") << "# Number of points: 0, mean track length: 0\n1 2 3\n";
  EXPECT_EQ(readTextModelCounts(folder), (TextModelCounts{2, 128, 0}));
}

// Three image lines count: 1, 2 and -3. The spaces in "my photo 01.jpg" only add fields, 512.5 is
// no integer, and the line starting with 4 has just nine fields.
TEST(TextModelCounts, WithoutHeadersTheDataLinesAreCounted) {
  ScratchFolder scratch;
  const auto folder = scratch.path();
  std::ofstream(folder / "cameras.txt") << "# cameras\n1 PINHOLE 1 1 1 1 1 1\n\n  \n2 PINHOLE 1 1 1 1 1 1";
  // Image lines have 10 or more fields and an integer first field; a point line starting with a
  // coordinate is not an image line even with 10 fields.
  std::ofstream(folder / "images.txt")
      << "# images\n1 1 0 0 0 0 0 0 1 my photo 01.jpg\n512.5 3.5 1 4.5 6.5 2 7 8 9 10\n"
         "2 1 0 0 0 0 0 0 1 b.jpg\n\n-3 1 0 0 0 0 0 0 1 c.jpg\n4 1 0 0 0 0 0 0 1\n";
  std::ofstream(folder / "points3D.txt") << "1 0 0 0 1 2 3 0.5 1 0\n2 0 0 0 1 2 3 0.5 1 0\n";
  EXPECT_EQ(readTextModelCounts(folder), (TextModelCounts{2, 3, 2}));
  fs::remove(folder / "points3D.txt");
  EXPECT_THROW(readTextModelCounts(folder), fs::filesystem_error);
}

// The first line with the prefix decides, even without a usable number. Other characters before
// the digits are skipped, and a number too large for 64 bits gives none instead of a clamped
// value.
TEST(TextModelCounts, HeaderNumberRules) {
  const auto count = [](std::vector<std::string> lines) {
    return colmapHeaderCount(lines, "# Number of images:");
  };
  EXPECT_EQ(count({"x", "# Number of images: 7", "# Number of images: 9"}), 7);
  EXPECT_EQ(count({"# Number of images:abc 12x"}), 12);
  EXPECT_EQ(count({"# Number of images: none"}), std::nullopt);
  EXPECT_EQ(count({"# Number of images: 99999999999999999999999"}), std::nullopt);
  EXPECT_EQ(count({" # Number of images: 4"}), std::nullopt);  // must begin the line
}

TEST(TextModelCounts, LinesKeepEmptyPiecesAndRefuseNonUtf8) {
  ScratchFolder scratch;
  const auto file = scratch.path() / "t.txt";
  std::ofstream(file) << "a\n\nb\n";
  EXPECT_EQ(readTextLines(file), (std::vector<std::string>{"a", "", "b", ""}));
  // The byte FF never occurs in UTF-8.
  std::ofstream(file, std::ios::trunc) << "a\xff\n";
  EXPECT_THROW(readTextLines(file), fs::filesystem_error);
}

}  // namespace
}  // namespace nimbrel::colmap
