/*
 * Exercises the KSplat and SOG readers on files built in memory and on stored fixtures. Built
 * files start as section descriptions, become bytes through kt::write, and are then read as they
 * are or damaged first. The fixture tests decode the same file a second time through the formats
 * code and compare, so they prove agreement between two routes, not absolute values.
 */
#include "app/rad-export/rad_sog_ksplat_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_test_support.h"
#include "app/formats/sog.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

namespace kt = ksplattest;
const std::filesystem::path kFixtures = std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";

// Returns the refusal's text so that a table can compare it. An accepted file yields "no error",
// which matches no expected message, and an exception of another type escapes and fails the test.
std::string failure(const std::vector<std::uint8_t>& bytes) {
  try {
    readKSplatBytes(bytes);
  } catch (const RADArtifactError& e) {
    EXPECT_EQ(e.kind(), RADArtifactError::Kind::invalidRADInput);
    return e.message();
  }
  return "no error";
}

// Only x varies, in steps of 0.5, so a splat's place within its section can be told from its
// position: x = 1 is the third one.
kt::Section section(int degree, int count) {
  kt::Section s;
  s.shDegree = degree;
  for (int i = 0; i < count; ++i) {
    kt::Splat p;
    p.position = {0.5f * i, 1.0f, -2.0f};
    p.sh.assign(kt::components(degree), 0.0f);
    s.splats.push_back(p);
  }
  return s;
}

// All rows but the bucket one are altered copies of the same valid file, so a wrong message points
// to the one property that was changed.
TEST(RADKSplatReader, RefusalsTable) {
  kt::File good;
  good.sections = {section(0, 3)};
  const kt::Bytes base = kt::write(good);

  // One byte short of the 4096-byte header, the largest size that must still be refused as too
  // small.
  kt::Bytes small(base.begin(), base.begin() + 4095);
  kt::Bytes v00 = base, v10 = base, level3 = base, noSplats = base, level2 = base;
  kt::putU16(level2, 20, 2);  // level 0 records read as level 2 ones leave the tail unread
  // Byte 0 is the major version and byte 1 the minor one, so these edits spell 0.0 and 1.0.
  v00[1] = 0;
  v10[0] = 1;
  v10[1] = 0;
  kt::putU16(level3, 20, 3);
  kt::putU32(noSplats, 16, 0);
  // The header is whole and the cut falls 1000 bytes after it, inside the section table.
  kt::Bytes table(base.begin(), base.begin() + 4096 + 1000);
  // A single missing byte at the end must be enough for a refusal.
  kt::Bytes payload(base.begin(), base.end() - 1);
  // A section that counts more splats than it stores records for.
  kt::Bytes overCount = base;
  // Offset 4096 is the start of the first section's entry, right after the file header; it now
  // claims 4 splats where 3 are stored.
  kt::putU32(overCount, 4096, 4);
  // A partial bucket length read from beyond the file: the lengths claim more room than exists.
  kt::File far;
  far.level = 1;
  far.sections = {section(0, 3)};
  far.sections[0].bucketSize = 0;
  far.sections[0].partialLengths = {1, 1, 1};
  kt::Bytes badBucket = kt::write(far);
  kt::putU32(badBucket, 4096 + 36, 0x40000000);

  const std::pair<const kt::Bytes*, std::string> cases[] = {
      {&small, "KSplat file is too small: the file is cut short: it holds 4095 bytes, fewer than the 4096 of its header."},
      {&v00, "Unsupported KSplat version 0.0."},
      {&v10, "Unsupported KSplat version 1.0."},
      {&level3, "Unsupported KSplat compression level 3."},
      {&noSplats, "KSplat scene has no splats."},
      {&table, "KSplat section table is truncated."},
      {&payload, "KSplat section payload is truncated."},
      {&overCount, "KSplat section payload is truncated."},
      {&badBucket, "KSplat section payload is truncated."},
      {&level2, "KSplat section sizes do not match the compression level."},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(failure(*bytes), text);
}

// A header count far above what the file holds only changes the reserved capacity, bounded by
// the bytes; every section splat is read whatever the header says.
TEST(RADKSplatReader, HeaderCountIsOnlyAHint) {
  kt::File f;
  f.splatCount = 0xFFFFFFFFu;
  // The empty section in the middle must neither end the walk nor shift what follows.
  f.sections = {section(0, 2), section(0, 0), section(0, 3)};
  const RADReadScene scene = readKSplatBytes(kt::write(f));
  ASSERT_EQ(scene.splats.size(), 5u);
  // Index 4 is the third splat of the last section (2 + 0 + 2), so its x is 0.5 * 2 = 1.
  EXPECT_EQ(scene.splats[4].center[0], 1.0f);
  EXPECT_EQ(scene.shDegree, 0);
}

TEST(RADKSplatReader, ValuesAtLevelOne) {
  kt::File f;
  f.level = 1;
  kt::Section s = section(1, 3);
  // The three splats share one bucket centred on x = 10 with a block size of 2, so 11 and 9 lie on
  // its edges and 10 at its centre. The centre is expected back exactly, the edges within a small
  // tolerance.
  s.bucketSize = 3;
  s.bucketBlockSize = 2.0f;
  s.centre = std::array<float, 3>{10, 0, 0};
  s.splats[0].position = {10, 0, 0};
  s.splats[1].position = {11, 0, 0};
  s.splats[2].position = {9, 0, 0};
  s.splats[0].rotation = {1, 0, 0, 0};
  // Zero and negative scales are both unusable and must come back as the floor of 1e-6.
  s.splats[0].scale = {0, -1, 0.5f};
  s.splats[0].rgba = {255, 0, 51, 102};
  s.splats[0].sh = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // r0 r1 r2 g0 g1 g2 b0 b1 b2
  f.sections = {s};
  const RADReadScene scene = readKSplatBytes(kt::write(f));
  ASSERT_EQ(scene.splats.size(), 3u);
  EXPECT_EQ(scene.splats[0].center[0], 10.0f);
  EXPECT_NEAR(scene.splats[1].center[0], 11.0f, 1e-4f);
  EXPECT_NEAR(scene.splats[2].center[0], 9.0f, 1e-4f);
  const RADSplat& a = scene.splats[0];
  EXPECT_EQ(a.quat, (std::array<float, 4>{0, 0, 0, 1}));
  // The expected value repeats the reader's own steps, floor, logarithm, half rounding and
  // exponential, which is why exact equality can be asked for.
  EXPECT_EQ(a.scale[0], std::exp(halfToFloat(floatToHalf(std::log(1e-6f)))));
  EXPECT_EQ(a.opacity, halfToFloat(floatToHalf(102 / 255.0f)));
  EXPECT_EQ(a.rgb[2], halfToFloat(floatToHalf(51 / 255.0f)));
  EXPECT_TRUE(a.hasSH1);
  EXPECT_FALSE(a.hasSH2);
  // The first triplet 1, 4, 7 is coefficient 0 of red, green and blue, picked from the starts of
  // the three stored runs.
  EXPECT_EQ(std::vector<float>(a.sh1.begin(), a.sh1.end()),
            (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

TEST(RADKSplatReader, MixedDegreesAndByteSH) {
  kt::File f;
  f.level = 2;
  kt::Section low = section(1, 2), high = section(3, 1);
  high.splats[0].sh.assign(45, 0);
  high.splats[0].sh[0] = 255;  // red coefficient 0 of band 1
  // Band 3 starts at 24, after the 9 values of band 1 and the 15 of band 2.
  high.splats[0].sh[24] = 0;   // red coefficient 0 of band 3
  f.sections = {low, high};
  const RADReadScene scene = readKSplatBytes(kt::write(f));
  // Splats 0 and 1 come from the degree 1 section and splat 2 from the degree 3 one. The scene
  // reports 3, yet splat 0 must not gain the higher bands.
  EXPECT_EQ(scene.shDegree, 3);
  EXPECT_FALSE(scene.splats[0].hasSH2);
  EXPECT_FALSE(scene.splats[0].hasSH3);
  EXPECT_TRUE(scene.splats[2].hasSH3);
  EXPECT_EQ(scene.splats[2].sh1[0], 1.5f);   // stored 0 bounds mean -1.5 .. 1.5
  EXPECT_EQ(scene.splats[2].sh3[0], -1.5f);
}

TEST(RADKSplatReader, FixturesAgreeWithTheFormatsReader) {
  for (const char* name : {"scene-l0.ksplat", "scene-l1.ksplat", "scene-l2.ksplat"}) {
    const FileBytes file((kFixtures / name).string());
    const RADReadScene scene = readKSplatFile(kFixtures / name);
    const KSplatHeader header = parseKSplatHeader(file.bytes());
    const KSplatDecoded packed = decodeKSplat(file.bytes(), header, header.splatCount);
    // Must stop the test on a mismatch, as the loop indexes both lists with one counter.
    ASSERT_EQ(scene.splats.size(), packed.splats.size()) << name;
    EXPECT_EQ(scene.shDegree, packed.shDegree) << name;
    for (std::size_t i = 0; i < packed.splats.size(); ++i) {
      // Exact comparison works because half-precision rounding leaves the centre alone.
      for (int a = 0; a < 3; ++a) EXPECT_EQ(scene.splats[i].center[a], packed.splats[i].position[a]) << name << " " << i;
    }
  }
}

TEST(RADSOGReader, FixtureClampsAndKeepsTheBands) {
  const RADReadScene scene = readSOGFile(kFixtures / "scene.sog");
  const FileBytes file((kFixtures / "scene.sog").string());
  const SOGDecoded d = decodeSOG(file.bytes(), loadSOGMeta(file.bytes()));
  ASSERT_EQ(static_cast<std::int64_t>(scene.splats.size()), d.count);
  EXPECT_EQ(scene.shDegree, 3);
  for (std::int64_t i = 0; i < d.count; ++i) {
    const RADSplat& s = scene.splats[i];
    EXPECT_EQ(s.center[2], d.centers[3 * i + 2]);
    EXPECT_TRUE(s.hasSH3);
    // The last float of the last band: a wrong stride or a copy that is one short would show here.
    EXPECT_EQ(s.sh3[20], halfToFloat(floatToHalf((*d.sh3)[21 * i + 20])));
    EXPECT_GE(s.opacity, 0.0f);
    EXPECT_LE(s.opacity, 1.0f);
    for (float c : s.rgb) {
      EXPECT_GE(c, 0.0f);
      EXPECT_LE(c, 1.0f);
    }
  }
  // Forty zero bytes are no archive, and the error has to arrive as SOGError, not reworded as the
  // KSplat ones are.
  EXPECT_THROW(readSOGBytes(std::vector<std::uint8_t>(40, 0)), SOGError);
}

}  // namespace
}  // namespace nimbrel
