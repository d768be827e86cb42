/*
 * Checks the encoders in two ways: small tables pin exact bytes at rounding, clamping and fallback
 * cases, and round trips through the reader's decoders show that both sides agree on layout and
 * scale. Random inputs come from generators with fixed seeds, so a run can be repeated, and
 * failure messages name the trial or element. Tolerances are derived from each encoding's step
 * size, so changing a quantiser means working them out again.
 */
#include "app/rad-export/rad_encoders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "app/rad/rad_property_decoding.h"

namespace nimbrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Gathers the four numbers into an array, because the encoder takes a span over contiguous floats;
// the array outlives the call and the result is returned by value.
std::array<std::uint8_t, 3> oct(float x, float y, float z, float w) {
  const float q[4] = {x, y, z, w};
  return octahedralEncode(q);
}

TEST(RADEncoders, PiConstantIsOneUlpBelowSinglePi) {
  // Compares bit patterns, since the neighbouring single 0x40490FDB is nearly indistinguishable
  // from this one in decimal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kRADOctPi), 0x40490FDAu);
}

TEST(RADEncoders, ClampRoundToByteRoundsHalvesAwayFromZero) {
  struct Case { float in; int out; };
  // -0.4 rounds to negative zero, which passes the check for values at or above 0 and still casts
  // to 0; 254.5 reaches 255 by rounding, 300 by clamping.
  for (const Case& c : {Case{127.5f, 128}, Case{-0.4f, 0}, Case{-3.0f, 0}, Case{254.5f, 255},
                        Case{300.0f, 255}, Case{0.49f, 0}, Case{NAN, 0}}) {
    EXPECT_EQ(clampRoundToByte(c.in), c.out) << c.in;
  }
}

TEST(RADEncoders, OctahedralEncodeTable) {
  struct Case { std::array<float, 4> q; std::array<std::uint8_t, 3> bytes; };
  // The third byte follows from w alone: 0.5 gives theta pi/3, doubled to two thirds of pi, and
  // 255 * 2/3 is 170. The all-zero quaternion has w 0, so theta is pi/2 and the byte 255.
  const Case cases[] = {
      {{0, 0, 0, 1}, {255, 128, 0}},    // identity: axis falls back to (1, 0, 0)
      {{0, 0, 0, -1}, {255, 128, 0}},   // its negation is the same rotation
      {{1, 0, 0, 0}, {255, 128, 255}},  // half a turn about x
      {{0, 0, 0, 0.5f}, {255, 128, 170}},  // an angle but no vector part: no division by zero
      {{0, 0, 0, 0}, {255, 128, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oct(c.q[0], c.q[1], c.q[2], c.q[3]), c.bytes)
        << c.q[0] << "," << c.q[1] << "," << c.q[2] << "," << c.q[3];
  }
}

TEST(RADEncoders, Oct88R8RoundTripsWithinItsQuantisation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sym(-1.0f, 1.0f);
  for (int trial = 0; trial < 2000; ++trial) {
    float q[4] = {sym(rng), sym(rng), sym(rng), sym(rng)};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // The encoder reads w as the cosine of half the angle, so samples must have unit length.
    // Components of either sign also reach the negation for w below 0 and the fold for a negative
    // z axis.
    for (float& v : q) v /= len;
    const auto bytes = octahedralEncode(q);
    float back[4];
    decodeOct88R8(bytes.data(), back);
    // q and -q are one rotation: compare by the absolute dot product.
    const float dot = std::fabs(q[0] * back[0] + q[1] * back[1] + q[2] * back[2] + q[3] * back[3]);
    // The dot product is the cosine of half the angle between the two rotations, so 0.995 allows
    // about 11.5 degrees.
    EXPECT_GT(dot, 0.995f) << trial;
  }
  // With an angle byte of 0 the decoded vector part must vanish, although the first two bytes
  // still name the x axis.
  std::uint8_t identity[3] = {255, 128, 0};
  float back[4];
  decodeOct88R8(identity, back);
  EXPECT_NEAR(back[0], 0.0f, 1e-6f);
  EXPECT_NEAR(back[1], 0.0f, 1e-6f);
  EXPECT_NEAR(back[2], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(back[3], 1.0f);
}

// A range of 0 to 255 makes each code equal its value, so the delta tables show the differences
// alone. In the two-component case the planes are 10, 20 and 100, 90, and the last step of -10 is
// stored as 246.
TEST(RADEncoders, R8AndR8DeltaTables) {
  const std::vector<float> v{0.0f, 0.5f, 1.0f};
  EXPECT_THAT(encodeR8(v, 1, 3, 0.0f, 1.0f), ElementsAre(0, 128, 255));
  EXPECT_THAT(encodeR8(v, 1, 3, 0.5f, 0.5f), ElementsAre(0, 0, 0));
  // Quantised 10, 12, 5 store 10, 2, 249; codes 10, 20, 250 store 10, 10, 230.
  EXPECT_THAT(encodeR8Delta(std::vector<float>{10, 12, 5}, 1, 3, 0.0f, 255.0f), ElementsAre(10, 2, 249));
  EXPECT_THAT(encodeR8Delta(std::vector<float>{10, 20, 250}, 1, 3, 0.0f, 255.0f), ElementsAre(10, 10, 230));
  // Two components: each plane restarts from code 0.
  EXPECT_THAT(encodeR8Delta(std::vector<float>{10, 100, 20, 90}, 2, 2, 0.0f, 255.0f),
              ElementsAre(10, 10, 100, 246));
}

TEST(RADEncoders, S8AndLn0R8Tables) {
  EXPECT_THAT(encodeS8(std::vector<float>{0.5f, 5.0f, -5.0f, -0.5f}, 1, 4, 0.0f),
              ElementsAre(64, 127, 129, 192));  // max 0 divides by 1; -127 is 129, -64 is 192
  const float e = std::exp(1.0f);
  // In order: zero, negative, exactly on the inclusive cutoff at ln -30, the minimum, the maximum,
  // far above the maximum, NaN, and e. For e the code is (1 + 12) / 21 * 254 = 157.2, rounded to
  // 157, plus 1.
  const std::vector<float> scales{0.0f, -1.0f, std::exp(-30.0f), std::exp(-12.0f), std::exp(9.0f), 1e30f, NAN, e};
  EXPECT_THAT(encodeLn0R8(scales, 1, 8, -12.0f, 9.0f), ElementsAre(0, 0, 0, 1, 255, 255, 255, 1 + 157));
  // Equal bounds give step 0 for any usable scale, and the added 1 keeps it apart from the zero
  // code.
  EXPECT_THAT(encodeLn0R8(std::vector<float>{2.0f}, 1, 1, 3.0f, 3.0f), ElementsAre(1));
}

TEST(RADEncoders, F32LeBytesIsBytePlanesOfComponentPlanes) {
  const std::vector<float> centres{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};  // two splats
  const auto out = encodeF32LeBytes(centres, 3, 2);
  ASSERT_EQ(out.size(), 24u);
  const float order[6] = {1, 4, 2, 5, 3, 6};  // x0 x1 y0 y1 z0 z1
  for (int b = 0; b < 4; ++b) {
    for (int k = 0; k < 6; ++k) {
      // Plane b holds byte b of all six values. The first value, 1.0f, is 0x3F800000, so its bytes
      // 0, 0, 0x80 and 0x3F stand at 0, 6, 12 and 18.
      EXPECT_EQ(out[b * 6 + k], static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(order[k]) >> (8 * b)));
    }
  }
}

TEST(RADEncoders, IntegerEncodersAreComponentPlanesLittleEndian) {
  EXPECT_THAT(encodeU16(std::vector<std::uint16_t>{0x0102, 0xA0B0}, 1, 2), ElementsAre(2, 1, 0xB0, 0xA0));
  EXPECT_THAT(encodeU32(std::vector<std::uint32_t>{0x01020304}, 1, 1), ElementsAre(4, 3, 2, 1));
  // The buffer starts with one byte to show that appending keeps earlier content.
  std::vector<std::uint8_t> buffer{9};
  appendUInt64LE(0x0102030405060708ull, buffer);
  EXPECT_THAT(buffer, ElementsAre(9, 8, 7, 6, 5, 4, 3, 2, 1));
}

// Every float encoding that has a writer decodes back within one step of its quantiser.
TEST(RADEncoders, FloatEncodingsRoundTripWithinOneStep) {
  constexpr int kComponents = 3;
  // The splat count differs from the component count, so swapping the two strides would misplace
  // values.
  constexpr std::int64_t kCount = 257;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> values(kComponents * kCount);
  for (float& v : values) v = dist(rng);
  values.push_back(1234.0f);  // extra elements past N x C are never read

  struct Case {
    const char* encoding;
    std::vector<std::uint8_t> bytes;
    std::optional<float> min, max;
    float tolerance;
  };
  // Rounding is off by at most half a step, and 0.5001 leaves a little room for float error. For
  // "r8" the step is 4 / 255, for "s8" 2 / 127. Halves between 1 and 2 are 1 / 1024 apart, and
  // "f32_lebytes" must return the same values exactly.
  const Case cases[] = {
      {"f32_lebytes", encodeF32LeBytes(values, kComponents, kCount), {}, {}, 0.0f},
      {"f16", encodeF16(values, kComponents, kCount), {}, {}, 2.0f / 1024.0f},
      {"r8", encodeR8(values, kComponents, kCount, -2.0f, 2.0f), -2.0f, 2.0f, 4.0f / 255.0f * 0.5001f},
      {"r8_delta", encodeR8Delta(values, kComponents, kCount, -2.0f, 2.0f), -2.0f, 2.0f, 4.0f / 255.0f * 0.5001f},
      {"s8", encodeS8(values, kComponents, kCount, 2.0f), -2.0f, 2.0f, 2.0f / 127.0f * 0.5001f},
  };
  for (const Case& c : cases) {
    // The byte count of one three-component splat, divided by 3, gives the bytes per value. The
    // size is asserted first so that the decoder gets a block of the length it expects.
    ASSERT_EQ(c.bytes.size(), static_cast<std::size_t>(kComponents * kCount) *
                                  static_cast<std::size_t>(radPropertyByteCount("center", c.encoding, 1) / 3));
    const auto back = decodeRADProperty(c.bytes, c.encoding, kComponents, kCount, c.min, c.max);
    ASSERT_EQ(back.size(), static_cast<std::size_t>(kComponents * kCount));
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_NEAR(back[i], values[i], c.tolerance) << c.encoding << " element " << i;
    }
  }

  // ln_0r8: one step of the logarithm is 21 / 254.
  std::vector<float> scales(kComponents * kCount);
  // Logarithms from -11 to 8 stay inside the encoded range of -12 to 9, so no sample is clamped
  // and the half-step bound holds for each.
  std::uniform_real_distribution<float> logs(-11.0f, 8.0f);
  for (float& s : scales) s = std::exp(logs(rng));
  const auto back = decodeRADProperty(encodeLn0R8(scales, kComponents, kCount, -12.0f, 9.0f), "ln_0r8",
                                      kComponents, kCount, -12.0f, 9.0f);
  for (std::size_t i = 0; i < back.size(); ++i) {
    // The steps are even in the logarithm, not in the scale, so the comparison is made between
    // logarithms.
    EXPECT_NEAR(std::log(back[i]), std::log(scales[i]), 21.0f / 254.0f * 0.5001f) << i;
  }
}

TEST(RADEncoders, IntegerEncodingsRoundTripExactly) {
  // The largest 16-bit and 32-bit values are included so that a lost or swapped high byte shows
  // up; integers must come back exactly, with no tolerance.
  const std::vector<std::uint16_t> counts{0, 1, 2, 65535, 7, 9};
  const std::vector<std::uint32_t> starts{0, 1, 4294967295u, 65536, 3, 12};
  EXPECT_THAT(decodeRADUInt16Property(encodeU16(counts, 2, 3), 2, 3), ElementsAreArray(counts));
  EXPECT_THAT(decodeRADUInt32Property(encodeU32(starts, 2, 3), 2, 3), ElementsAreArray(starts));
}

// With a count of 0 the loops never run, so the empty spans are not indexed, and a minimum and
// maximum may still be passed.
TEST(RADEncoders, EmptyInputsGiveEmptyBlocks) {
  EXPECT_TRUE(encodeR8({}, 3, 0, 0.0f, 1.0f).empty());
  EXPECT_TRUE(encodeOct88R8({}, 0).empty());
  EXPECT_TRUE(encodeF32LeBytes({}, 3, 0).empty());
}

}  // namespace
}  // namespace nimbrel
