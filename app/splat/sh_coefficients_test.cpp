/*
 * Drives the packer through its refusals and through both input orders, reading the log stream to
 * tell a reported mismatch from a silent refusal.
 */
#include "app/splat/sh_coefficients.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/splat/half.h"

namespace nimbrel {
namespace {

TEST(SHCoefficients, SizeMismatchIsReportedAndGivesNothing) {
  std::ostringstream log;
  // Degree 3 needs 2 x 15 x 3 = 90 floats for two splats, so 89 is one short.
  const std::vector<float> values(89, 0.5f);
  EXPECT_EQ(packSHCoefficientsToHalves(3, values, 2, false, log), std::nullopt);
  EXPECT_EQ(log.str(), "SH: size mismatch. expected 90 floats, got 89\n");

  std::ostringstream huge;
  // INT64_MAX x 45 is past 64 bits, so a wrapped product would print another figure.
  EXPECT_EQ(packSHCoefficientsToHalves(3, values, INT64_MAX, false, huge), std::nullopt);
  EXPECT_EQ(huge.str(),
            "SH: size mismatch. expected 415051741658464911315 floats, got 89\n");
}

TEST(SHCoefficients, DegreeBelowOneGivesNothingSilently) {
  std::ostringstream log;
  // Without the degree check, 5 x 0 floats would match the empty span and give an empty array, not
  // none.
  EXPECT_EQ(packSHCoefficientsToHalves(0, {}, 5, false, log), std::nullopt);
  EXPECT_EQ(log.str(), "");
}

TEST(SHCoefficients, InterleavedAndPlanarGiveTheSameLayout) {
  // Degree 1, two splats: K = 3, coefficient c of channel ch of splat s = s*100 + c*10 + ch.
  std::vector<float> interleaved;
  std::vector<float> planar;
  for (int s = 0; s < 2; ++s) {
    for (int c = 0; c < 3; ++c) {
      for (int ch = 0; ch < 3; ++ch) interleaved.push_back(float(s * 100 + c * 10 + ch));
    }
    for (int ch = 0; ch < 3; ++ch) {
      for (int c = 0; c < 3; ++c) planar.push_back(float(s * 100 + c * 10 + ch));
    }
  }
  std::ostringstream log;
  const auto a = packSHCoefficientsToHalves(1, interleaved, 2, false, log);
  const auto b = packSHCoefficientsToHalves(1, planar, 2, true, log);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->size(), 18u);
  // Exact comparison works because whole numbers up to 122 fit a half without rounding.
  for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(halfToFloat((*a)[i]), interleaved[i]);
}

}  // namespace
}  // namespace nimbrel
