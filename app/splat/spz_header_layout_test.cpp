/*
 * Checks where parseSPZHeader places the sections and how makeSPZDecodeParams packs that layout
 * for the kernels. Inputs are headers from the test support, with zeroed bytes appended where
 * sections are needed. Body sizes are written out as sums of bytes per splat, so the expected
 * offsets do not lean on the constants in spz_sections.h. Between them the tests cover versions 1
 * to 3, the refused headers and the 32-bit limit on section offsets.
 */
#include "app/splat/spz_header_layout.h"

#include <gtest/gtest.h>

#include "app/splat/spz_test_support.h"

namespace nimbrel {
namespace {

using spztest::Bytes;
using spztest::header;

// Takes the header by value, so the caller's bytes stay as they were. Zeros are enough as a body,
// since these tests look only at where sections lie, not at what they hold.
Bytes withBody(Bytes h, std::size_t bodyBytes) {
  h.resize(h.size() + bodyBytes, 0);
  return h;
}

TEST(SPZHeaderLayout, SectionsFollowEachOtherPerVersion) {
  // n = 4; version 1: 12-byte header, 6 bytes of half positions, 3-byte rotations.
  const SPZHeaderLayout v1 = parseSPZHeader(withBody(header(1, 4), 4 * (6 + 1 + 3 + 3 + 3)));
  EXPECT_EQ(v1.version, 1u);
  EXPECT_EQ(v1.shDegree, 0u);
  EXPECT_EQ(v1.positionsOffset, 12u);
  EXPECT_EQ(v1.alphasOffset, 12u + 24);
  // 64: the 12-byte header, then 24 bytes of positions, 4 of alphas, 12 of colours and 12 of
  // scales for four splats.
  EXPECT_EQ(v1.rotationsOffset, 12u + 24 + 4 + 12 + 12);
  EXPECT_EQ(v1.shOffset, v1.rotationsOffset + 12);

  // Version 3, degree 2 (C = 8), 4-byte rotations, flags 0x80: LOD sections after the SH.
  const std::size_t perSplat = 9 + 1 + 3 + 3 + 4 + 3 * 8 + 2 + 4;
  // 50 bytes a splat make a 200-byte body after the 16-byte header: rotations start at 80, SH at
  // 96, child counts at 192, child starts at 200, and the data end at 216.
  const SPZHeaderLayout v3 = parseSPZHeader(withBody(header(3, 4, 2, 12, 0x80), 4 * perSplat));
  EXPECT_EQ(v3.coefficients, 8u);
  EXPECT_EQ(v3.fractionalBits, 12u);
  EXPECT_EQ(v3.flags, 0x80u);
  EXPECT_EQ(v3.positionsOffset, 16u);
  EXPECT_EQ(v3.rotationsOffset, 16u + 4 * (9 + 1 + 3 + 3));
  EXPECT_EQ(v3.shOffset, v3.rotationsOffset + 16);
  EXPECT_TRUE(v3.hasLodSections);
  EXPECT_EQ(v3.childCountsOffset, v3.shOffset + 4 * 24);
  EXPECT_EQ(v3.childStartsOffset, v3.childCountsOffset + 8);
  EXPECT_EQ(v3.endOffset, 16u + 4 * perSplat);

  // Version 2 keeps 3-byte rotations.
  const SPZHeaderLayout v2 = parseSPZHeader(withBody(header(2, 1, 0, 0, 0x7F), 9 + 1 + 3 + 3 + 3));
  EXPECT_EQ(v2.shOffset - v2.rotationsOffset, 3u);
  // 0x7F is the highest flags value below the 0x80 threshold, so the 19-byte body without LOD
  // sections is complete.
  EXPECT_FALSE(v2.hasLodSections);
  EXPECT_EQ(v2.childCountsOffset, 0u);
}

TEST(SPZHeaderLayout, RefusalsCarryTheRenderersCodesAndTexts) {
  Bytes short11 = header(2, 1);
  short11.resize(11);
  Bytes badMagic = header(2, 0);
  // The magic is stored low byte first, so changing byte 0 from 0x4E to 0x12 alters only the last
  // two hex digits of the reported value.
  badMagic[0] = 0x12;
  // Some inputs are wrong in two ways, which pins the order of the checks: the version 4 and
  // degree 4 headers have no body either, yet must be refused for their version and degree.
  const struct {
    Bytes data;
    int code;
    const char* text;
  } cases[] = {
      {short11, SPZHeaderError::truncated, "SPZ: truncated"},
      {badMagic, SPZHeaderError::badMagic, "SPZ: bad magic 0x50534712"},
      {header(4, 1), SPZHeaderError::unsupportedVersion, "SPZ: unsupported version 4"},
      {header(2, 1, 4), SPZHeaderError::unsupportedSHDegree, "Unsupported SH degree: 4"},
      {header(2, 1), SPZHeaderError::truncatedDataSections, "SPZ: truncated data sections"},
      // The LOD flag adds 6 bytes a splat that the data lack.
      {withBody(header(2, 2, 0, 0, 0x80), 2 * 19), SPZHeaderError::truncatedDataSections,
       "SPZ: truncated data sections"},
  };
  for (const auto& c : cases) {
    try {
      parseSPZHeader(c.data);
      // Reached only when the header was accepted; without it such a case would pass unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const SPZHeaderError& e) {
      EXPECT_EQ(e.domain(), "SPZ");
      EXPECT_EQ(e.code(), c.code) << c.text;
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Zero points is a valid header; the loads refuse it themselves.
  EXPECT_EQ(parseSPZHeader(header(3, 0)).pointCount, 0u);
}

TEST(SPZDecodeParams, EntriesFollowTheLayout) {
  // Two splats of 35 bytes. The header's degree is 1, while the call below passes 0, so entry 1
  // must follow the argument and not the layout.
  const SPZHeaderLayout h = parseSPZHeader(withBody(header(3, 2, 1, 10, 0x81), 2 * (9 + 1 + 3 + 3 + 4 + 9 + 6)));
  const auto p = makeSPZDecodeParams(h, 2, 0);
  ASSERT_TRUE(p);
  const std::array<std::uint32_t, 15> expected{2,
                                               0,
                                               10,
                                               0x81,
                                               3,
                                               3,
                                               static_cast<std::uint32_t>(h.positionsOffset),
                                               static_cast<std::uint32_t>(h.alphasOffset),
                                               static_cast<std::uint32_t>(h.colorsOffset),
                                               static_cast<std::uint32_t>(h.scalesOffset),
                                               static_cast<std::uint32_t>(h.rotationsOffset),
                                               static_cast<std::uint32_t>(h.shOffset),
                                               1,
                                               static_cast<std::uint32_t>(h.childCountsOffset),
                                               static_cast<std::uint32_t>(h.childStartsOffset)};
  EXPECT_EQ(p->entries, expected);

  // A section that starts past 4 GiB cannot be named by a u32 entry.
  SPZHeaderLayout big = h;
  // 2^32 is the first offset that a u32 cannot hold.
  big.shOffset = std::uint64_t{1} << 32;
  EXPECT_FALSE(makeSPZDecodeParams(big, 2, 0));
}

}  // namespace
}  // namespace nimbrel
