/*
 * Checks the splat record's value operations first, then the two simple readers that yield such
 * records. The expected values of rounded fields are built with the same half-precision round trip
 * that the code under test is expected to use, so comparisons can be exact rather than within a
 * tolerance. Byte records and clouds are assembled in memory, so no fixture file is needed.
 */
#include "app/rad-export/rad_splat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_simple_readers.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rounds to the nearest half and back, giving the exact float a rounded field must hold.
float half(float v) { return halfToFloat(floatToHalf(v)); }

// The arrays hold 59 floats, 236 bytes. With three flags, padding and two 16-byte optionals a
// usual 64-bit layout comes to 272, so the limit of 300 leaves little room for a new field.
TEST(RADSplat, RecordHasAFixedSize) {
  static_assert(std::is_trivially_copyable_v<std::array<float, 21>>);
  // No heap storage per splat: the whole record is its own bytes.
  EXPECT_LE(sizeof(RADSplat), 300u);
}

TEST(RADSplat, ValueOperations) {
  EXPECT_EQ(sanitizedScales({0, -1, 1e-7f}), (std::array<float, 3>{1e-6f, 1e-6f, 1e-6f}));
  // Infinity falls to the floor value like NaN does; it is not clamped to some large scale.
  EXPECT_EQ(sanitizedScales({kNaN, kInf, 0.5f}), (std::array<float, 3>{1e-6f, 1e-6f, 0.5f}));
  // Negating all four components keeps the rotation, which is how w becomes non-negative: (0, 3,
  // 0, -4) has length 5, gives (0, 0.6, 0, -0.8) and flips to (0, -0.6, 0, 0.8). Three values, a
  // length of 1e-13 and an infinite component all fall back to the identity.
  const struct {
    std::vector<float> in;
    std::array<float, 4> out;
  } quats[] = {{{0, 0, 0, -2}, {0, 0, 0, 1}},
               {{0, 0, 1}, {0, 0, 0, 1}},
               {{1e-13f, 0, 0, 0}, {0, 0, 0, 1}},
               {{0, 3, 0, -4}, {0, -0.6f, 0, 0.8f}},
               {{kInf, 0, 0, 1}, {0, 0, 0, 1}}};
  for (const auto& c : quats) EXPECT_EQ(normalizedQuaternion(c.in), c.out);

  RADSplat s;
  // The same 1e-8 goes into the centre and the opacity: the centre must come back untouched, while
  // the opacity drops to 0 because the smallest half above zero is about 6e-8.
  s.center = {1e-8f, 2, 3};
  s.opacity = 1e-8f;
  s.scale = {1e-6f, 1, 2};
  s.rgb = {0.1f, 0.2f, 0.3f};
  s.hasSH1 = true;
  // Index 4 is coefficient 1, green: 3 x 1 + 1.
  s.sh1[4] = 0.123456f;
  const RADSplat r = roundedToHalfPrecision(s);
  EXPECT_EQ(r.center[0], 1e-8f);
  EXPECT_EQ(r.opacity, 0.0f);
  // log(1e-6) is about -13.8155. Halves between 8 and 16 are 1/128 apart, so it rounds to -13.8125
  // and the scale comes back as about 1.003e-6, not 1e-6.
  EXPECT_EQ(r.scale[0], std::exp(half(std::log(1e-6f))));
  EXPECT_NE(r.scale[0], 1e-6f);
  EXPECT_EQ(r.rgb[1], half(0.2f));
  EXPECT_EQ(r.sh1[4], half(0.123456f));

  EXPECT_TRUE(allValuesFinite(s));
  RADSplat bad = s;
  bad.sh3[20] = kNaN;
  EXPECT_TRUE(allValuesFinite(bad));  // an absent band is not looked at
  bad.hasSH3 = true;
  EXPECT_FALSE(allValuesFinite(bad));
}

TEST(RADSplat, GridCellSaturates) {
  RADSplat s;
  // 1e30 / 1e-20 is beyond the float range and becomes infinite, so the first two axes test
  // saturation at both ends. The third is checked with a cell size of 1, where 2.5 floors to 2.
  s.center = {1e30f, -1e30f, 2.5f};
  const auto cell = gridCell(s, 1e-20f);
  EXPECT_EQ(cell[0], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cell[1], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(gridCell(s, 1.0f)[2], 2);
}

TEST(RADSplat, ValidationReportsTheFirstBadVector) {
  std::vector<RADInputSplat> splats(3, toInputSplat(RADSplat{}));
  // Splat 1 has two wrong arrays and splat 2 another, so the expected text pins both orders:
  // lowest index first, and centre before rgb.
  splats[1].center = {1, 2};
  splats[1].rgb = {1, 2};
  splats[2].sh2.assign(14, 0);
  try {
    validateSplatVectors(splats);
    FAIL();
  } catch (const RADArtifactError& e) {
    EXPECT_STREQ(e.what(), "RAD export could not encode the scene. Splat 1 center must have 3 values.");
  }
  // With splat 1 repaired, the 14-value sh2 of splat 2 is still an error; once cleared, it counts
  // as an absent band and passes.
  splats[1] = toInputSplat(RADSplat{});
  EXPECT_THROW(validateSplatVectors(splats), RADArtifactError);
  splats[2].sh2.clear();
  EXPECT_NO_THROW(validateSplatVectors(splats));
}

TEST(RADSplat, InputSplatJSONLeavesUnsetFieldsOut) {
  RADSplat s;
  // The values of sh1 stay zero: the flag alone decides that the band is written, with all 9
  // values.
  s.hasSH1 = true;
  s.childStart = 5;
  const nlohmann::json j = toInputSplat(s);
  EXPECT_TRUE(j.contains("sh1"));
  EXPECT_FALSE(j.contains("sh2"));
  EXPECT_FALSE(j.contains("childCount"));
  EXPECT_EQ(j["childStart"], 5);
  const auto back = j.get<RADInputSplat>();
  EXPECT_EQ(back.sh1.size(), 9u);
  EXPECT_TRUE(back.sh2.empty());
  EXPECT_EQ(back.childStart, 5);
  EXPECT_FALSE(back.childCount);
}

// Builds one 32-byte record: position (fixed at 1, 2, 3) and scale as three floats each, then four
// colour bytes and four rotation bytes.
std::vector<std::uint8_t> dotSplat(std::array<float, 3> scale, std::array<std::uint8_t, 4> color,
                                   std::array<std::uint8_t, 4> rot) {
  std::vector<std::uint8_t> b(32, 0);
  const float pos[3] = {1, 2, 3};
  std::memcpy(b.data(), pos, 12);
  std::memcpy(b.data() + 12, scale.data(), 12);
  std::memcpy(b.data() + 24, color.data(), 4);
  std::memcpy(b.data() + 28, rot.data(), 4);
  return b;
}

TEST(RADSimpleReaders, DotSplatRecords) {
  // 0 is a multiple of 32 and is still refused; 31 and 33 lie on either side of one record.
  for (std::size_t length : {0u, 31u, 33u}) {
    try {
      readDotSplatBytes(std::vector<std::uint8_t>(length));
      FAIL() << length;
    } catch (const RADArtifactError& e) {
      EXPECT_STREQ(e.what(), "RAD export could not encode the scene. Dot splat file has an invalid byte length.");
    }
  }
  // Rotation bytes of 128 stand for zero, so this quaternion has no length and must become the
  // identity. The three unusable scales must all end at the floor value after its trip through the
  // logarithm.
  const auto scene = readDotSplatBytes(dotSplat({0, -1, 1e-7f}, {255, 0, 128, 255}, {128, 128, 128, 128}));
  ASSERT_EQ(scene.splats.size(), 1u);
  EXPECT_EQ(scene.shDegree, 0);
  const RADSplat& s = scene.splats[0];
  EXPECT_EQ(s.center, (std::array<float, 3>{1, 2, 3}));
  const float tiny = std::exp(half(std::log(1e-6f)));
  EXPECT_EQ(s.scale, (std::array<float, 3>{tiny, tiny, tiny}));
  EXPECT_EQ(s.rgb, (std::array<float, 3>{1, 0, half(128 / 255.0f)}));
  EXPECT_EQ(s.opacity, 1.0f);
  EXPECT_EQ(s.quat, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_FALSE(s.hasSH1);

  // The first rotation byte is w and the second is x, whereas the record stores x first and w
  // last.
  const struct {
    std::array<std::uint8_t, 4> bytes;
    std::array<float, 4> quat;
  } rotations[] = {{{255, 128, 128, 128}, {0, 0, 0, 1}}, {{128, 255, 128, 128}, {1, 0, 0, 0}}};
  for (const auto& r : rotations) {
    EXPECT_EQ(readDotSplatBytes(dotSplat({1, 1, 1}, {0, 0, 0, 0}, r.bytes)).splats[0].quat, r.quat);
  }
}

TEST(RADSimpleReaders, GaussianCloudBands) {
  GaussianCloud cloud;
  cloud.numPoints = 2;
  cloud.shDegree = 2;
  cloud.positions = {{1, 2, 3}, {4, 5, 6}};
  // Scales are stored as logarithms: exp(-200) is far below the 1e-6 floor and must be raised to
  // it.
  cloud.scalesExp = {{0, -1, 1}, {-200, 0, 0}};
  // Only x, y and z are stored, so w is rebuilt from unit length: 1 for the first point, 0 for the
  // second.
  cloud.rotationsXYZ = {{0, 0, 0}, {1, 0, 0}};
  cloud.alphasU8 = {255, 0};
  cloud.colorsU8 = {{255, 0, 51}, {0, 0, 0}};
  // Degree 2 needs 3 + 5 = 8 coefficients per point, so point 1 starts at 8 and its last
  // coefficient is 15.
  cloud.shCoeffs = std::vector<std::array<float, 3>>(16);
  for (int k = 0; k < 16; ++k) (*cloud.shCoeffs)[k] = {0.01f * k, 0.02f * k, 0.03f * k};
  const auto scene = splatsFromGaussianCloud(cloud);
  ASSERT_EQ(scene.splats.size(), 2u);
  EXPECT_EQ(scene.shDegree, 2);
  const RADSplat& s = scene.splats[0];
  EXPECT_TRUE(s.hasSH1);
  EXPECT_TRUE(s.hasSH2);
  EXPECT_FALSE(s.hasSH3);
  EXPECT_EQ(s.sh1[3], half(0.01f));        // coefficient 1, red
  EXPECT_EQ(s.sh2[0], half(0.03f));        // coefficient 3, red
  EXPECT_EQ(scene.splats[1].sh2[14], half(0.03f * 15));  // point 1's last coefficient, blue
  EXPECT_EQ(s.rgb[2], half(0.2f));
  EXPECT_EQ(scene.splats[1].scale[0], std::exp(half(std::log(1e-6f))));
  EXPECT_EQ(scene.splats[1].quat, (std::array<float, 4>{1, 0, 0, 0}));
  // The two numbers are a first coefficient and an end that is not included: 1 to 2 is one
  // coefficient, three floats. An empty range, or an end of 9 with only 8 coefficients, gives no
  // band.
  EXPECT_FALSE(flattenedSHBand({}, 0, 0));
  EXPECT_FALSE(flattenedSHBand(std::span(cloud.shCoeffs->data(), 8), 3, 9));
  EXPECT_EQ(flattenedSHBand(*cloud.shCoeffs, 1, 2)->size(), 3u);
}

}  // namespace
}  // namespace nimbrel
