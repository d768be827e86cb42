/*
 * Checks the one-walk line matchers against regular expressions that state the same forms. One
 * helper puts a line through all three matchers and patterns and compares the verdicts, then the
 * captured texts; one test feeds it chosen lines, the other 20000 generated ones. No expected
 * result is written down, so a change to a form has to be made in its matcher and its pattern
 * together.
 */
#include "app/trainer-runner/lenient_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace nimbrel::trainer {
namespace {

// The forms as regular expressions: what the matchers must agree with on every line short
// enough for std::regex to take.
const std::regex iterationPattern(
    R"(^Iter\s+(\d+)(?:\s+\(LOD\s+\d+/\d+\))?:\s+loss\s+([^,]+),\s+visible\s+\d+,\s+splats\s+(\d+),\s+elapsed\s+([0-9.]+)s)");
// Literal single spaces, where the other two patterns take \s+: two blanks before "points" are no
// match.
const std::regex colmapPattern(R"(Using COLMAP points for initialization \((\d+) points\))");
const std::regex initializedPattern(R"(Initialized\s+(\d+)\s+splats)");

// A mismatch of verdicts leaves the function at the ASSERT, so captures are read only where both
// sides matched. The searches share `match`, so its groups must be compared before the next search
// overwrites them.
void expectAgreement(const std::string& line) {
  std::smatch match;
  const auto iteration = matchLenientIterationLine(line);
  ASSERT_EQ(iteration.has_value(), std::regex_search(line, match, iterationPattern)) << line;
  if (iteration) {
    EXPECT_EQ(iteration->iteration, match.str(1)) << line;
    EXPECT_EQ(iteration->loss, match.str(2)) << line;
    EXPECT_EQ(iteration->splats, match.str(3)) << line;
    EXPECT_EQ(iteration->elapsed, match.str(4)) << line;
  }
  const auto points = matchLenientColmapPoints(line);
  ASSERT_EQ(points.has_value(), std::regex_search(line, match, colmapPattern)) << line;
  if (points) {
    EXPECT_EQ(*points, match.str(1)) << line;
  }
  const auto splats = matchLenientInitializedSplats(line);
  ASSERT_EQ(splats.has_value(), std::regex_search(line, match, initializedPattern)) << line;
  if (splats) {
    EXPECT_EQ(*splats, match.str(1)) << line;
  }
}

TEST(LenientLines, TheFormsAndTheirNearMisses) {
  // The line with two COLMAP texts fails at the first, which has no digits, and must still yield
  // 12 from the second.
  for (const std::string line : {
           "Iter 300: loss 0.125, visible 900, splats 6000, elapsed 12s",
           "Iter 300 (LOD 1/2): loss 0.125, visible 900, splats 6000, elapsed 12s",
           "Iter\t7:\tloss\tabc def,\tvisible\t1,\tsplats\t2,\telapsed\t1.5.6s and more",
           "Iter 7: loss  , visible 1, splats 2, elapsed 1s",  // the loss is the last blank
           "Iter 7: loss , visible 1, splats 2, elapsed 1s",
           "Iter 7: loss 1, visible 1, splats 2, elapsed s",
           "Iter 7: loss 1, visible 1, splats 2, elapsed 12",
           "Iter 7 (LOD 1/2) : loss 1, visible 1, splats 2, elapsed 1s",
           "Iter 7 (LOD 1/): loss 1, visible 1, splats 2, elapsed 1s",
           " Iter 7: loss 1, visible 1, splats 2, elapsed 1s",
           "Iter7: loss 1, visible 1, splats 2, elapsed 1s",
           "Using COLMAP points for initialization (4321 points)",
           "x Using COLMAP points for initialization ( points) Using COLMAP points for "
           "initialization (12 points)",
           "Using COLMAP points for initialization (12  points)",
           "Initialized 5000 splats, SH degree 3",
           "Initialized5000 splats Initialized \v 12\f splats",
           "Initialized 5000splats",
       }) {
    expectAgreement(line);
  }
}

// Lines stitched from the forms' own pieces, so that most come near a match and fail late.
TEST(LenientLines, AgreeWithThePatternsOnStitchedLines) {
  const std::vector<std::string> pieces = {
      "Iter", " ", "  ", "\t", "1", "23", "(LOD", "(LOD ", "2/3", "/", ")", ":", "loss", "0.5",
      "nan", ",", ", ", "visible", "splats", "elapsed", "1.5", ".", "s", "x", "Initialized",
      "Using COLMAP points for initialization (", " points)", "\xC3\xA9"};
  // A fixed seed, so that a failing line comes up again on the next run.
  std::mt19937 random(59);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  const std::string seeds[] = {
      "Iter 300 (LOD 1/2): loss 0.125, visible 900, splats 6000, elapsed 12s",
      "Using COLMAP points for initialization (4321 points)", "Initialized 5000 splats"};
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    if (round % 2 == 0) {
      // At most 30 pieces of at most 40 characters, so 1200 characters: short enough for
      // std::regex.
      for (int n = length(random); n > 0; --n) line += pieces[piece(random)];
    } else {
      // A real line with one piece put in, at a place chosen at random.
      line = seeds[round % 3];
      // The range includes line.size(), which appends the piece. Only odd rounds come here, yet
      // all seeds are used: rounds 1, 3 and 5 take seeds 1, 0 and 2.
      const auto at = std::uniform_int_distribution<std::size_t>(0, line.size())(random);
      line.insert(at, pieces[piece(random)]);
    }
    expectAgreement(line);
    // An ASSERT ends only the helper, so the loop itself has to stop at the first bad line.
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace nimbrel::trainer
