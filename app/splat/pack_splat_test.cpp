/*
 * Checks the packing of a single splat from four sides: which inputs are rejected, where each
 * value lands in the 32 bytes, how odd scales, quaternions, colours and opacities are treated, and
 * how close the covariance comes to a double-precision reference. Rejection is recognised by an
 * all-zero record, so the shared helper supplies a visible colour and opacity by default.
 * Half-precision fields are widened back to float wherever a numeric value is compared.
 */
#include "app/splat/pack_splat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "app/splat/half.h"

namespace nimbrel {
namespace {

// Looks at raw bytes rather than field values, so a negative zero, whose sign bit is set, does not
// count as zero.
bool allZero(const Splat& s) {
  unsigned char bytes[sizeof(Splat)];
  std::memcpy(bytes, &s, sizeof bytes);
  for (unsigned char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool sameBytes(const Splat& a, const Splat& b) { return std::memcmp(&a, &b, sizeof(Splat)) == 0; }

// The default opacity of 1 packs to a nonzero half, so an accepted splat at the origin, even one
// with a flattened scale, can't be mistaken for a rejected one.
Splat pack(std::array<float, 3> p, std::array<float, 3> s, std::array<float, 4> q = {0, 0, 0, 1},
           std::array<float, 3> c = {0.5f, 0.5f, 0.5f}, float o = 1.0f) {
  return packSplat(p, s, q, c, o);
}

TEST(PackSplat, RejectionLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The next float above each limit shows that the comparison is strict: 10000 and 20 themselves
  // pass, and the smallest possible step beyond them does not.
  const float aboveTenThousand = std::nextafter(10000.0f, 20000.0f);
  const float aboveTwenty = std::nextafter(20.0f, 30.0f);
  struct Case {
    const char* what;
    std::array<float, 3> position;
    std::array<float, 3> scale;
    bool rejected;
  };
  const Case cases[] = {
      {"x at the limit", {10000, 0, 0}, {1, 1, 1}, false},
      {"-z at the limit", {0, 0, -10000}, {1, 1, 1}, false},
      {"x just above", {aboveTenThousand, 0, 0}, {1, 1, 1}, true},
      {"-y just above", {0, -aboveTenThousand, 0}, {1, 1, 1}, true},
      {"scale at the limit", {0, 0, 0}, {20, 20, 20}, false},
      {"scale y just above", {0, 0, 0}, {1, aboveTwenty, 1}, true},
      {"scale 20.5", {0, 0, 0}, {20.5f, 1, 1}, true},
      {"NaN x", {nan, 0, 0}, {1, 1, 1}, true},
      {"NaN z", {0, 0, nan}, {1, 1, 1}, true},
      {"infinite y", {0, std::numeric_limits<float>::infinity(), 0}, {1, 1, 1}, true},
      {"NaN scale is not a rejection", {0, 0, 0}, {nan, 1, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allZero(pack(c.position, c.scale)), c.rejected) << c.what;
  }
}

TEST(PackSplat, RecordLayout) {
  // With no rotation the covariance is the diagonal of the squared scales, so 1, 2, 3 must come
  // back as 1, 4, 9 with zeros elsewhere.
  const Splat s = pack({1.5f, -2.25f, 3.0f}, {1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}, 0.5f);
  unsigned char bytes[32];
  std::memcpy(bytes, &s, 32);
  float x, y, z;
  std::memcpy(&x, bytes + 0, 4);
  std::memcpy(&y, bytes + 4, 4);
  std::memcpy(&z, bytes + 8, 4);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(y, -2.25f);
  EXPECT_EQ(z, 3.0f);
  // Joins the two bytes low one first from a fixed offset, so a reordered field in the record
  // shows up even if code using field names would still agree with itself.
  auto halfAt = [&](int offset) {
    return halfToFloat(static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
  };
  EXPECT_EQ(halfAt(12), 1.0f);  // r
  EXPECT_EQ(halfAt(18), 0.5f);  // a
  EXPECT_EQ(halfAt(20), 1.0f);  // Sxx
  EXPECT_EQ(halfAt(22), 0.0f);  // Sxy
  EXPECT_EQ(halfAt(26), 4.0f);  // Syy
  EXPECT_EQ(halfAt(30), 9.0f);  // Szz
}

TEST(PackSplat, ScaleRotationColourOpacityRules) {
  // Negative scale flattens the splat.
  Splat s = pack({0, 0, 0}, {-1, 2, 3});
  // The scale of -1 is replaced by 0 before squaring; without that, Sxx would come out as 1.
  EXPECT_EQ(halfToFloat(s.covA.x), 0.0f);
  EXPECT_EQ(halfToFloat(s.covB.x), 4.0f);
  EXPECT_EQ(halfToFloat(s.covB.z), 9.0f);

  // Sign and length of the quaternion do not matter; zero means identity.
  const Splat reference = pack({0, 0, 0}, {1, 2, 3}, {0, 0, 0, 1});
  // Dividing by the length 2 gives w = -1, and the packer's sign flip turns it into 1. The zero
  // quaternion is divided by the 1e-12 floor instead, stays zero and so yields the identity
  // matrix.
  EXPECT_TRUE(sameBytes(pack({0, 0, 0}, {1, 2, 3}, {0, 0, 0, -2}), reference));
  EXPECT_TRUE(sameBytes(pack({0, 0, 0}, {1, 2, 3}, {0, 0, 0, 0}), reference));
  EXPECT_TRUE(sameBytes(pack({0, 0, 0}, {1, 2, 3}, {0.2f, -0.4f, 0.1f, -0.8f}),
                        pack({0, 0, 0}, {1, 2, 3}, {-0.2f, 0.4f, -0.1f, 0.8f})));

  // Colour clamped then raised to 2.2; alpha floored at 0 only.
  s = pack({0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}, {1.5f, -0.2f, 0.5f}, 1.8f);
  EXPECT_EQ(s.color.r, floatToHalf(1.0f));
  EXPECT_EQ(s.color.g, floatToHalf(0.0f));
  EXPECT_EQ(s.color.b, floatToHalf(powf(0.5f, 2.2f)));
  // A literal expected value pins the exponent independently of the powf call repeated above.
  EXPECT_NEAR(halfToFloat(s.color.b), 0.2176f, 1e-3);
  EXPECT_EQ(s.color.a, floatToHalf(1.8f));
  EXPECT_EQ(pack({0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, -0.3f).color.a, 0);
  // NaN fails the packer's greater-than-zero test, so it takes the same path as a negative
  // opacity.
  EXPECT_EQ(
      pack({0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, std::numeric_limits<float>::quiet_NaN())
          .color.a,
      0);
}

// Half a half-precision ulp of v: the rounding error the final conversion may add.
double halfHalfUlp(double v) {
  const double a = std::fabs(v);
  // Halves below 2^-14 are evenly spaced by 2^-24, so half a step is 2^-25; this branch also keeps
  // zero away from ilogb. Above that, ten mantissa bits give a step of 2^(e-10): for 4.0, e is 2
  // and the result is 2^-9.
  if (a < std::ldexp(1.0, -14)) return std::ldexp(1.0, -25);
  return std::ldexp(1.0, std::ilogb(a) - 11);
}

TEST(PackSplat, CovarianceMatchesDoublePrecision) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  // The largest scale is about 18.2. The smallest, about 0.0009, squares to less than 2^-14, so
  // subnormal halves are exercised as well.
  std::uniform_real_distribution<float> logScale(-7.0f, 2.9f);  // stays below the scale limit
  for (int trial = 0; trial < 20000; ++trial) {
    const std::array<float, 4> q = {component(rng), component(rng), component(rng),
                                    component(rng)};
    const std::array<float, 3> s = {std::exp(logScale(rng)), std::exp(logScale(rng)),
                                    std::exp(logScale(rng))};
    const Splat packed = pack({0, 0, 0}, s, q);

    // No sign flip is needed here: every matrix entry uses products of two components, so q and -q
    // give the same rotation.
    double x = q[0], y = q[1], z = q[2], w = q[3];
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n;
    y /= n;
    z /= n;
    w /= n;
    const double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    double sigma[3][3];
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        sigma[a][b] = 0;
        // Sums R S² Rᵀ directly, whereas the packer scales the columns first and multiplies the
        // result by its own transpose. Each product starts from a double, so the float scales are
        // widened before multiplying.
        for (int k = 0; k < 3; ++k) sigma[a][b] += r[a][k] * s[k] * s[k] * r[b][k];
      }
    }
    // The slack follows the largest diagonal term because a small off-diagonal term can be the
    // difference of much larger ones. For a diagonal of 4.0 it is 32 x 2^-21 = 2^-16, against 2^-9
    // for the half rounding.
    const double largestDiagonal = std::max({sigma[0][0], sigma[1][1], sigma[2][2]});
    // The record is computed in single precision from a normalised quaternion; cancellation in
    // the rotation terms costs up to about 24 f32 ulps of the largest diagonal term (measured
    // over 2 million random cases), far below the half-precision step that follows.
    const double f32Slack =
        32.0 * std::ldexp(1.0, std::ilogb(static_cast<float>(largestDiagonal)) - 23);
    const std::pair<std::uint16_t, double> terms[6] = {
        {packed.covA.x, sigma[0][0]}, {packed.covA.y, sigma[0][1]}, {packed.covA.z, sigma[0][2]},
        {packed.covB.x, sigma[1][1]}, {packed.covB.y, sigma[1][2]}, {packed.covB.z, sigma[2][2]},
    };
    for (const auto& [bits, exact] : terms) {
      const double got = halfToFloat(bits);
      // Rounding can carry a value over a power of two, where the step doubles, so the larger of
      // the two bounds applies: just under 4 allows 2^-10, but 4.0 allows 2^-9.
      const double tolerance = std::max(halfHalfUlp(exact), halfHalfUlp(got)) + f32Slack;
      ASSERT_LE(std::fabs(got - exact), tolerance) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace nimbrel
