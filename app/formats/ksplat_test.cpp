#include "app/formats/ksplat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/ksplat_test_support.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"

// Sections and files name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nimbrel {
namespace {

using ksplattest::Bytes;
using ksplattest::File;
using ksplattest::Section;

// The code and message of the KSPLAT error `f` throws; code -1 when it throws none.
std::pair<int, std::string> failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), "KSPLAT");
    return {e.code(), e.what()};
  }
  return {-1, ""};
}

KSplatDecoded decodeAll(const Bytes& bytes, std::int64_t maxSplats = -1) {
  const KSplatHeader header = parseKSplatHeader(bytes);
  return decodeKSplat(bytes, header, maxSplats < 0 ? header.splatCount : maxSplats);
}

bool sameRecord(const Splat& a, const Splat& b) { return std::memcmp(&a, &b, sizeof(Splat)) == 0; }

ksplattest::Splat splatAt(float x, float y, float z, std::uint8_t red = 200) {
  ksplattest::Splat s;
  s.position = {x, y, z};
  s.scale = {0.25f, 0.5f, 0.125f};
  s.rotation = {0.9f, 0.1f, -0.2f, 0.3f};
  s.rgba = {red, 100, 50, 180};
  return s;
}

Splat expectedRecord(const ksplattest::Splat& s, std::array<float, 3> position) {
  const auto& q = s.rotation;
  return packSplat(position, s.scale, {q[1], q[2], q[3], q[0]},
                   {s.rgba[0] / 255.0f, s.rgba[1] / 255.0f, s.rgba[2] / 255.0f}, s.rgba[3] / 255.0f);
}

TEST(KSplatHeader, ChecksInOrder) {
  // Its callers hand it the whole file, or as much of its head as the file holds: fewer bytes than
  // the main header are a file cut short, or empty.
  EXPECT_EQ(failure([] { parseKSplatHeader(Bytes(4095, 0)); }),
            std::make_pair(1, std::string("KSplat: file too small: the file is cut short: it holds 4095 bytes, "
                                          "fewer than the 4096 of its header")));
  EXPECT_EQ(failure([] { parseKSplatHeader(Bytes()); }),
            std::make_pair(1, std::string("KSplat: file too small: the file is empty")));
  struct Case {
    std::uint8_t major, minor;
    int code;
    const char* message;
  };
  for (const Case& c : {Case{0, 0, 2, "KSplat: unsupported version 0.0"},
                        Case{1, 0, 2, "KSplat: unsupported version 1.0"},
                        Case{1, 1, 2, "KSplat: unsupported version 1.1"},
                        Case{0, 1, -1, ""}, Case{0, 2, -1, ""}}) {
    const Bytes b = ksplattest::write({.major = c.major, .minor = c.minor, .splatCount = 5});
    EXPECT_EQ(failure([&] { parseKSplatHeader(b); }), std::make_pair(c.code, std::string(c.message)));
  }
  const Bytes level3 = ksplattest::write({.level = 3, .splatCount = 5});
  EXPECT_EQ(failure([&] { parseKSplatHeader(level3); }),
            std::make_pair(3, std::string("KSplat: invalid compression level 3")));
  const Bytes none = ksplattest::write({.splatCount = 0});
  EXPECT_EQ(failure([&] { parseKSplatHeader(none); }), std::make_pair(4, std::string("KSplat: no points")));

  // A header alone: it parses, and its splats are not there.
  const Bytes bare = ksplattest::write({.level = 2, .splatCount = 5, .shUpper = 2.5f});
  ASSERT_EQ(bare.size(), 4096u);
  const KSplatHeader h = parseKSplatHeader(bare);
  EXPECT_EQ(h.splatCount, 5u);
  EXPECT_EQ(h.sectionTableLength, 0u);
  EXPECT_EQ(h.compression.bytesPerSH, 1);
  EXPECT_EQ(h.shLowerBound, -1.5f);
  EXPECT_EQ(h.shUpperBound, 2.5f);
  EXPECT_EQ(failure([&] { decodeKSplat(bare, h, 5); }),
            std::make_pair(8, std::string("KSplat: decoded 0 points, expected 5")));
}

TEST(KSplatDecode, LevelZeroRecordsArePackedAsStored) {
  Section s{.splats = {splatAt(1, 2, 3), splatAt(-4, 5.5f, -6, 10)}};
  s.splats[1].scale = {25, 1, 1};  // beyond the scale limit: the packer's all-zero record
  const KSplatDecoded d = decodeAll(ksplattest::write({.level = 0, .sections = {s}}));
  ASSERT_EQ(d.splats.size(), 2u);
  EXPECT_TRUE(sameRecord(d.splats[0], expectedRecord(s.splats[0], {1, 2, 3})));
  EXPECT_TRUE(sameRecord(d.splats[1], Splat{}));
  EXPECT_EQ(d.shDegree, 0);
  EXPECT_TRUE(d.shCoefficients.empty());
}

TEST(KSplatDecode, QuantisedPositionsSitAroundTheirBucketCentre) {
  // q = R on the centre, q = 0 half a block below it, with the default range 32767.
  const std::array<float, 3> centre{10, -20, 30};
  Section s{.splats = {splatAt(10, -20, 30), splatAt(8, -22, 28)}, .bucketBlockSize = 4.0f,
            .centre = centre};
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    const KSplatDecoded d = decodeAll(ksplattest::write({.level = level, .sections = {s}}));
    ASSERT_EQ(d.splats.size(), 2u);
    EXPECT_EQ(d.splats[0].position[0], 10.0f);
    EXPECT_EQ(d.splats[0].position[1], -20.0f);
    EXPECT_EQ(d.splats[1].position[0], 10.0f + (0.0f - 32767.0f) * (2.0f / 32767.0f));
    EXPECT_NEAR(d.splats[1].position[2], 28.0f, 1e-5);
  }
}

TEST(KSplatDecode, BucketsFullPartialAndBeyond) {
  // Eight splats in buckets of 2: three full buckets, then partial buckets of 0, 1 and 0 splats;
  // the eighth runs past the last partial bucket and is placed around the origin.
  Section s{.bucketSize = 2, .bucketBlockSize = 2.0f, .fullBuckets = 3, .partialLengths = {0, 1, 0}};
  const float centres[][3] = {{100, 0, 0}, {0, 100, 0}, {0, 0, 100}, {-50, -50, -50}};
  for (int j = 0; j < 7; ++j) {
    const float* c = centres[std::min(j / 2, 3)];
    s.splats.push_back(splatAt(c[0], c[1], c[2]));
  }
  s.splats.push_back(splatAt(0.5f, 0.5f, 0.5f));
  const Bytes b = ksplattest::write({.level = 1, .sections = {s}});
  const KSplatDecoded d = decodeAll(b);
  ASSERT_EQ(d.splats.size(), 8u);
  for (int j = 0; j < 8; ++j) {
    SCOPED_TRACE(j);
    const float* c = j < 7 ? centres[std::min(j / 2, 3)] : nullptr;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(d.splats[j].position[a], c ? c[a] : 0.5f, 1e-4);
  }
}

TEST(KSplatDecode, EmptySectionsTakeNoRoomAndMaxSplatsStopsTheWalk) {
  const Section a{.splats = {splatAt(1, 1, 1), splatAt(2, 2, 2)}};
  const Section empty{};
  const Section c{.splats = {splatAt(3, 3, 3)}};
  const Bytes b = ksplattest::write({.level = 0, .sections = {a, empty, c}});
  const KSplatDecoded d = decodeAll(b);
  ASSERT_EQ(d.splats.size(), 3u);
  EXPECT_EQ(d.splats[2].position[0], 3.0f);

  // A broken fourth section (it counts more splats than it stores records for) is never reached
  // when the first sections satisfy maxSplats.
  const Section broken{.splats = {splatAt(4, 4, 4)}, .extraCapacity = 1, .declaredCount = 3};
  const Bytes withBroken = ksplattest::write({.level = 0, .splatCount = 6, .sections = {a, empty, c, broken}});
  EXPECT_EQ(decodeAll(withBroken, 3).splats.size(), 3u);
  EXPECT_EQ(decodeAll(withBroken, 2).splats.size(), 2u);
  EXPECT_EQ(failure([&] { decodeAll(withBroken, 4); }).first, 7);
}

// A file that ends before the sections its table declares is cut short, refused before any
// section is read however few splats are asked for: as from its header and table alone, which is
// all the file's read holds of it (ksplatDeclaredBytes).
TEST(KSplatDecode, AFileShorterThanItsSectionsIsCutShortWhateverIsAsked) {
  const Section a{.splats = {splatAt(1, 1, 1), splatAt(2, 2, 2)}};
  const Section c{.splats = {splatAt(3, 3, 3)}};
  const Bytes whole = ksplattest::write({.level = 1, .sections = {a, c}});
  const std::size_t sectionsStart = 4096 + 1024 * 2;
  for (const std::size_t cut : {whole.size() - 1, sectionsStart + 1, sectionsStart}) {
    const Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const std::int64_t asked : {1, 2, 3}) {
      EXPECT_EQ(failure([&] { decodeAll(bytes, asked); }),
                std::make_pair(7, std::string("KSplat: truncated section payload")))
          << cut << " bytes, " << asked << " asked";
    }
    EXPECT_EQ(declaredPart(bytes, ksplatDeclaredBytes).size(), std::min(cut, sectionsStart + 1));
  }
}

TEST(KSplatDecode, SHBandsTurnChannelMajorIntoInterleaved) {
  ksplattest::Splat one = splatAt(0, 0, 0);
  for (int k = 0; k < 9; ++k) one.sh.push_back(static_cast<float>(k + 1));  // R1 R2 R3 G1 G2 G3 B1 B2 B3
  ksplattest::Splat two = splatAt(1, 0, 0);
  for (int k = 0; k < 24; ++k) two.sh.push_back(-static_cast<float>(k + 1));
  const Bytes b = ksplattest::write(
      {.level = 0, .sections = {Section{.shDegree = 1, .splats = {one}}, Section{.shDegree = 2, .splats = {two}}}});
  const KSplatDecoded d = decodeAll(b);
  ASSERT_EQ(d.shDegree, 2);
  ASSERT_EQ(d.shCoefficients.size(), 48u);
  const float* first = d.shCoefficients.data();
  const float expected[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(first[k], expected[k]) << k;
  for (int k = 9; k < 24; ++k) EXPECT_EQ(first[k], 0.0f) << k;
  // Band 2 of the second splat: components 9, 14, 19, 10, ... (1-based values 10, 15, 20, 11).
  const float* second = d.shCoefficients.data() + 24;
  EXPECT_EQ(second[9], -10.0f);
  EXPECT_EQ(second[10], -15.0f);
  EXPECT_EQ(second[11], -20.0f);
  EXPECT_EQ(second[12], -11.0f);
  EXPECT_EQ(second[23], -24.0f);
}

TEST(KSplatDecode, DegreeThreeAtEachLevel) {
  ksplattest::Splat s = splatAt(0, 0, 0);
  for (int k = 0; k < 45; ++k) s.sh.push_back(static_cast<float>(k));  // level 2: bytes 0..44
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    const Bytes b = ksplattest::write({.level = level, .sections = {Section{.shDegree = 3, .splats = {s}}}});
    const KSplatDecoded d = decodeAll(b);
    ASSERT_EQ(d.shDegree, 3);
    ASSERT_EQ(d.shCoefficients.size(), 45u);
    // Band 3 slots take components 24, 31, 38, 25, ...: slot 24 + 3 is component 25.
    const auto value = [&](int component) {
      return level < 2 ? static_cast<float>(component) : -1.5f + 3.0f * (component / 255.0f);
    };
    EXPECT_EQ(d.shCoefficients[24], value(24));
    EXPECT_EQ(d.shCoefficients[25], value(31));
    EXPECT_EQ(d.shCoefficients[26], value(38));
    EXPECT_EQ(d.shCoefficients[27], value(25));
    EXPECT_EQ(d.shCoefficients[44], value(44));
  }
}

TEST(KSplatDecode, LevelTwoBytesSpanTheSHBounds) {
  ksplattest::Splat s = splatAt(0, 0, 0);
  s.sh = {0, 255, 0, 0, 0, 0, 0, 0, 0};
  const Bytes zeroBounds = ksplattest::write({.level = 2, .sections = {Section{.shDegree = 1, .splats = {s}}}});
  const KSplatDecoded d = decodeAll(zeroBounds);
  EXPECT_EQ(d.shCoefficients[0], -1.5f);
  EXPECT_EQ(d.shCoefficients[3], 1.5f);
  const Bytes ownBounds = ksplattest::write(
      {.level = 2, .shLower = -0.5f, .shUpper = 0.0f, .sections = {Section{.shDegree = 1, .splats = {s}}}});
  const KSplatDecoded e = decodeAll(ownBounds);
  EXPECT_EQ(e.shCoefficients[0], -0.5f);
  EXPECT_EQ(e.shCoefficients[3], 1.5f);  // a stored upper 0.0 still stands for 1.5
}

TEST(KSplatDecode, Failures) {
  const Section one{.splats = {splatAt(1, 1, 1)}};
  const Bytes good = ksplattest::write({.level = 1, .sections = {one}});
  const KSplatHeader header = parseKSplatHeader(good);
  EXPECT_EQ(failure([&] { decodeKSplat(good, header, 0); }),
            std::make_pair(5, std::string("KSplat: target point cap is zero")));

  Bytes shortTable = ksplattest::write({.level = 1, .splatCount = 1, .extraSectionHeaders = 2});
  shortTable.resize(4096 + 1024 + 10);
  EXPECT_EQ(failure([&] { decodeAll(shortTable); }),
            std::make_pair(6, std::string("KSplat: truncated section table")));

  Bytes cut = good;
  cut.pop_back();
  EXPECT_EQ(failure([&] { decodeAll(cut); }),
            std::make_pair(7, std::string("KSplat: truncated section payload")));

  // A section that counts more splats than it stores records for.
  Section overCounted = one;
  overCounted.declaredCount = 3;
  overCounted.extraCapacity = 1;
  Bytes over = ksplattest::write({.level = 1, .splatCount = 3, .sections = {overCounted, one, one}});
  EXPECT_EQ(failure([&] { decodeAll(over); }).first, 7);

  // The compression level changed in the header: smaller records leave the file's tail unread,
  // larger ones run past it.
  Bytes level0Read2 = ksplattest::write({.level = 0, .sections = {one, one}});
  ksplattest::putU16(level0Read2, 20, 2);
  EXPECT_EQ(failure([&] { decodeAll(level0Read2); }),
            std::make_pair(10, std::string("KSplat: section sizes do not match compression level 2")));
  Bytes level1Read0 = good;
  ksplattest::putU16(level1Read0, 20, 0);
  EXPECT_EQ(failure([&] { decodeAll(level1Read0); }).first, 7);

  // Bucket entries too small to hold the centres: the centre of the last partial bucket lies
  // past the end of the file.
  Section thin{.splats = {splatAt(1, 1, 1)}, .bucketSize = 4, .bucketStorageSize = 0,
               .partialLengths = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(failure([&] { decodeAll(ksplattest::write({.level = 1, .sections = {thin}})); }),
            std::make_pair(102, std::string("KSplat: read out of bounds")));
}

TEST(KSplatDecode, CountsAreBoundedByTheBytesThatHoldThem) {
  // A small file that claims four billion splats in one section fails on the section, and one
  // that holds two real splats under a four-billion cap fails on the count, neither reserving
  // room for the claim.
  Section liar{.splats = {splatAt(1, 1, 1)}, .declaredCount = 0xFFFFFFFFu};
  const Bytes claim = ksplattest::write({.level = 2, .splatCount = 0xFFFFFFFFu, .sections = {liar}});
  EXPECT_EQ(failure([&] { decodeAll(claim); }).first, 7);
  const Bytes two = ksplattest::write(
      {.level = 2, .splatCount = 0xFFFFFFFFu, .sections = {Section{.shDegree = 3, .splats = {splatAt(1, 1, 1), splatAt(2, 2, 2)}}}});
  EXPECT_EQ(failure([&] { decodeAll(two); }),
            std::make_pair(8, std::string("KSplat: decoded 2 points, expected 4294967295")));
}

TEST(KSplatDecode, DegreeAboveThreeIsReadAsThree) {
  ksplattest::Splat s = splatAt(0, 0, 0);
  for (int k = 0; k < 45; ++k) s.sh.push_back(0.5f);
  Bytes b = ksplattest::write({.level = 0, .sections = {Section{.shDegree = 3, .splats = {s, s}}}});
  b[4096 + 40] = 7;  // the section's SH degree
  const KSplatDecoded d = decodeAll(b);
  EXPECT_EQ(d.shDegree, 3);
  ASSERT_EQ(d.shCoefficients.size(), 90u);
  EXPECT_EQ(d.shCoefficients[89], 0.5f);
  EXPECT_EQ(d.splats[1].position[0], 0.0f);
}

}  // namespace
}  // namespace nimbrel
