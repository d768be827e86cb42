/*
 * Pins the conversions between splat encodings with tables of inputs and expected outputs, one
 * group each for colour, opacity and scale. Many rows sit at the edges: out-of-range values, NaN,
 * empty coefficient lists and the lowest and highest bytes. Results that pass through rounding are
 * compared with a tolerance, stored values and bytes exactly.
 */
#include "app/splat/splat_scene_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel::splat {
namespace {

using Color = SplatScenePoint::Color;
using Opacity = SplatScenePoint::Opacity;
using Scale = SplatScenePoint::Scale;

// NaN compares unequal even to itself, so rows that expect it are checked with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SplatScenePointColor, EveryCaseToLinearFloat) {
  struct Case {
    const char* name;
    Color color;
    Float3 linear;
  };
  // In the first row 0.5 + 0.282 x 2 is about 1.06 and clamps to 1, while -2 gives about -0.06 and
  // clamps to 0. Its second term, {9, 9, 9}, must not affect the result. Clamping belongs to the
  // SH path alone, so the linear row keeps 1.5 and -0.5.
  const Case cases[] = {
      {"SH degree-0 term, clamped both ways", Color::sphericalHarmonic({{0.0f, 2.0f, -2.0f}, {9, 9, 9}}),
       {0.5f, 1.0f, 0.0f}},
      {"SH far out and within", Color::sphericalHarmonic({{-10.0f, 10.0f, 1.0f}}), {0.0f, 1.0f, 0.5f + kSHC0}},
      {"SH NaN gives 0", Color::sphericalHarmonic({{kNaN, 0, 0}}), {0.0f, 0.5f, 0.5f}},
      {"SH without terms reads as a zero term", Color::sphericalHarmonic({}), {0.5f, 0.5f, 0.5f}},
      {"linear float unchanged, even out of range", Color::linearFloat({0.25f, 1.5f, -0.5f}), {0.25f, 1.5f, -0.5f}},
      {"0 .. 256", Color::linearFloat256({128, 256, 1}), {0.5f, 1.0f, 1.0f / 256}},
      {"bytes by 255", Color::linearUInt8({255, 0, 51}), {1.0f, 0.0f, 0.2f}},
  };
  for (const Case& c : cases) {
    const Float3 v = c.color.linearFloatValue();
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(v[a], c.linear[a]) << c.name << " " << a;
  }
}

// Each row checks the byte and the x 256 float together, since the first is cut from the second:
// the float keeps values such as -25.6 and 768 that the byte clamps to 0 and 255.
TEST(SplatScenePointColor, BytesComeFromTimes256Truncated) {
  struct Case {
    const char* name;
    Color color;
    Byte3 bytes;
    Float3 times256;
  };
  const Case cases[] = {
      {"0.999 and 1.0 both 255, 0.5 is 128", Color::linearFloat({0.999f, 1.0f, 0.5f}), {255, 255, 128},
       {255.744f, 256.0f, 128.0f}},
      {"below 0, NaN and above 1", Color::linearFloat({-0.1f, kNaN, 3.0f}), {0, 0, 255}, {-25.6f, kNaN, 768.0f}},
      {"truncated, not rounded", Color::linearFloat({0.0039f, 0.9961f, 0.25f}), {0, 255, 64},
       {0.9984f, 255.0016f, 64.0f}},
      {"0 .. 256 as it is", Color::linearFloat256({255.9f, 12.5f, 300}), {255, 12, 255}, {255.9f, 12.5f, 300}},
      {"bytes stay bytes, unscaled as floats", Color::linearUInt8({7, 128, 255}), {7, 128, 255}, {7, 128, 255}},
      {"SH through its clamp", Color::sphericalHarmonic({{0, 10, -10}}), {128, 255, 0}, {128, 256, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.linearUInt8Value(), c.bytes) << c.name;
    const Float3 v = c.color.linearFloat256Value();
    for (int a = 0; a < 3; ++a) {
      // EXPECT_FLOAT_EQ would fail on two NaNs, so an expected NaN takes its own branch.
      if (std::isnan(c.times256[a])) {
        EXPECT_TRUE(std::isnan(v[a])) << c.name;
      } else {
        EXPECT_FLOAT_EQ(v[a], c.times256[a]) << c.name << " " << a;
      }
    }
  }
}

TEST(SplatScenePointColor, SphericalHarmonicIsOneTermFromTheLinearValue) {
  // Two terms, so that a conversion dropping the higher ones would be noticed.
  const std::vector<Float3> sh{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(Color::sphericalHarmonic(sh).sphericalHarmonicValue(), sh);
  // 128 / 256 is exactly 0.5, so both greys give a term of exactly zero and can be compared with
  // EXPECT_EQ.
  for (const Color& grey : {Color::linearFloat({0.5f, 0.5f, 0.5f}), Color::linearFloat256({128, 128, 128})}) {
    EXPECT_EQ(grey.sphericalHarmonicValue(), (std::vector<Float3>{{0, 0, 0}}));
  }
  // Byte 255 reads as 1.0 and byte 0 as 0.0, so the terms are plus and minus half the reciprocal
  // constant.
  const auto fromByte = Color::linearUInt8({255, 0, 255}).sphericalHarmonicValue();
  ASSERT_EQ(fromByte.size(), 1u);
  EXPECT_FLOAT_EQ(fromByte[0][0], 0.5f * 3.5449076f);
  EXPECT_FLOAT_EQ(fromByte[0][1], -0.5f * 3.5449076f);
  // The term reads back as the colour it came from.
  const auto term = Color::linearFloat({0.2f, 0.7f, 0.9f}).sphericalHarmonicValue();
  // The round trip holds only for colours within 0 .. 1, because reading SH back clamps.
  const Float3 back = Color::sphericalHarmonic(term).linearFloatValue();
  EXPECT_NEAR(back[0], 0.2f, 1e-6f);
  EXPECT_NEAR(back[1], 0.7f, 1e-6f);
  EXPECT_NEAR(back[2], 0.9f, 1e-6f);
}

TEST(SplatScenePointOpacity, Conversions) {
  struct Case {
    const char* name;
    Opacity opacity;
    float linear;
    float logit;
    std::uint8_t byte;
  };
  // Bytes use two scales: 128 is 128 / 255 as a linear value but 128.5 / 256 for the logit, hence
  // ln(128.5 / 127.5). Byte 255 gives 255.5 / 0.5 = 511, and ln 511 is about 6.23637. Linear 1.7
  // makes p / (1 - p) negative, so its logarithm is NaN while its byte still clamps to 255.
  const Case cases[] = {
      {"byte 255: the logit of (255 + 0.5) / 256", Opacity::linearUInt8(255), 1.0f, 6.23637f, 255},
      {"byte 0: ln(1/511)", Opacity::linearUInt8(0), 0.0f, -6.23637f, 0},
      {"byte 128", Opacity::linearUInt8(128), 128.0f / 255, std::log(128.5f / 127.5f), 128},
      {"logit 0 is one half", Opacity::logitFloat(0.0f), 0.5f, 0.0f, 128},
      {"a large logit fills the byte", Opacity::logitFloat(20.0f), 1.0f, 20.0f, 255},
      {"a small logit empties it", Opacity::logitFloat(-20.0f), 2.0611537e-09f, -20.0f, 0},
      {"linear 0.999", Opacity::linearFloat(0.999f), 0.999f, std::log(0.999f / (1.0f - 0.999f)), 255},
      {"linear one quarter", Opacity::linearFloat(0.25f), 0.25f, std::log(1.0f / 3.0f), 64},
      {"linear above 1 clamps its byte", Opacity::linearFloat(1.7f), 1.7f, kNaN, 255},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(c.opacity.linearFloatValue(), c.linear) << c.name;
    if (std::isnan(c.logit)) {
      EXPECT_TRUE(std::isnan(c.opacity.logitFloatValue())) << c.name;
    } else {
      EXPECT_NEAR(c.opacity.logitFloatValue(), c.logit, 1e-5f) << c.name;
    }
    EXPECT_EQ(c.opacity.linearUInt8Value(), c.byte) << c.name;
  }
  // Unlike byte 255, a linear 1.0 has no half-step offset: it divides by zero and gives infinity.
  EXPECT_EQ(Opacity::linearFloat(1.0f).logitFloatValue(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Opacity::linearFloat(kNaN).linearUInt8Value(), 0);
}

TEST(SplatScenePointScale, ExponentsAndScales) {
  const Float3 logs{0.0f, std::log(2.0f), -1.0f};
  const Float3 linear = Scale::exponent(logs).linearFloatValue();
  EXPECT_FLOAT_EQ(linear[0], 1.0f);
  EXPECT_FLOAT_EQ(linear[1], 2.0f);
  EXPECT_FLOAT_EQ(linear[2], std::exp(-1.0f));
  // Asking for the stored encoding must return the same bits, so no tolerance is used.
  EXPECT_EQ(Scale::exponent(logs).exponentValue(), logs);
  const Float3 back = Scale::linearFloat({1.0f, 2.0f, 0.0f}).exponentValue();
  EXPECT_EQ(back[0], 0.0f);
  EXPECT_FLOAT_EQ(back[1], std::log(2.0f));
  // The logarithm of a zero scale is passed on as minus infinity, not replaced by a finite floor.
  EXPECT_EQ(back[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(Scale::linearFloat({3, 4, 5}).linearFloatValue(), (Float3{3, 4, 5}));
}

}  // namespace
}  // namespace nimbrel::splat
