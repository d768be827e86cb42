#include "app/formats/spz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/base/test_support.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/splat/half.h"
#include "app/splat/spz_header_layout.h"
#include "app/splat/spz_test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

using namespace spztest;
using imagedecode::testing::bytesReadByThisThread;

std::string inflateError(const Bytes& input) {
  try {
    gunzipData(input);
  } catch (const SPZError& e) {
    EXPECT_EQ(e.kind(), SPZError::Kind::invalidFormat);
    return e.what();
  }
  return "no error";
}

std::string parseError(const Bytes& data, SPZError::Kind* errorCase = nullptr) {
  try {
    parseSPZ(data);
  } catch (const SPZError& e) {
    if (errorCase) *errorCase = e.kind();
    return e.what();
  }
  return "no error";
}

// One version-2 splat of degree 0 with neutral bytes, for tests that change one section.
Bytes oneSplatV2(Bytes position = {0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes rotation = {128, 128, 128},
                 std::uint8_t fractionalBits = 0) {
  return concat({header(2, 1, 0, fractionalBits), position, {255}, {128, 128, 128}, {160, 160, 160},
                 rotation});
}

TEST(GunzipData, WrappersAndFailures) {
  const Bytes payload = oneSplatV2();
  EXPECT_EQ(gunzipData(gzip(payload)), payload);
  EXPECT_EQ(gunzipData(zlibWrap(payload)), payload);
  // Only the first stream counts: a second member and trailing garbage are ignored.
  Bytes twoMembers = concat({gzip(payload), gzip(oneSplatV2({1, 2, 3, 4, 5, 6, 7, 8, 9})),
                             Bytes{1, 2, 3}});
  EXPECT_EQ(gunzipData(twoMembers), payload);

  // What is no stream at all is said so in words, not in the inflater's codes.
  EXPECT_EQ(inflateError(payload), "not an SPZ file: it does not start with a gzip or zlib stream");  // raw SPZ
  EXPECT_EQ(inflateError(Bytes(200, 'a')), "not an SPZ file: it does not start with a gzip or zlib stream");
  EXPECT_EQ(inflateError({}), "not an SPZ file: the file is empty");
  const Bytes wrapped = gzip(payload);
  EXPECT_EQ(inflateError(Bytes(wrapped.begin(), wrapped.end() - 6)), "SPZ file is cut short: its gzip stream breaks off before its end");
  Bytes corruptCrc = wrapped;
  corruptCrc[corruptCrc.size() - 6] ^= 0xFF;
  EXPECT_EQ(inflateError(corruptCrc), "gzip inflate failed: -3");
  const Bytes dictionary = {'N', 'G', 'S', 'P'};
  EXPECT_EQ(inflateError(deflateWith(payload, 15, &dictionary)), "gzip inflate failed: 2");
}

TEST(GunzipData, OutputIsBoundedByTheSectionsTheHeaderAnnounces) {
  const Bytes zeros(1 << 20, 0);
  struct Case {
    const char* what;
    Bytes head;
    std::size_t expected;
  };
  const Case cases[] = {
      {"v2 degree 0, 10 splats", header(2, 10), 16 + 10 * 19},
      {"v3 degree 3, 10 splats", header(3, 10, 3), 16 + 10 * (9 + 1 + 3 + 3 + 4 + 45)},
      {"v2 with LOD sections", header(2, 10, 1, 0, 0x80), 16 + 10 * (19 + 9 + 6)},
      {"v1, 10 splats", header(1, 10), 12 + 10 * 16},
      {"v1, no splats", header(1, 0), 12},
      {"bad magic", Bytes{'N', 'O', 'P', 'E', 2, 0, 0, 0, 1, 0, 0, 0}, 16},
      {"bad version", header(7, 10), 16},
      {"bad degree", header(2, 10, 4), 16},
  };
  for (const Case& c : cases) {
    const Bytes inflated = gunzipData(gzip(concat({c.head, zeros})));
    EXPECT_EQ(inflated.size(), c.expected) << c.what;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), inflated.begin())) << c.what;
  }
  // A stream shorter than a header comes back whole.
  EXPECT_EQ(gunzipData(gzip(Bytes{1, 2, 3})), (Bytes{1, 2, 3}));
  // Exactly the announced sections, then the end of the stream: no error and nothing cut; a
  // stream that ends right at the bound still has its trailer checked.
  const Bytes exact = oneSplatV2();
  EXPECT_EQ(gunzipData(zlibWrap(exact)), exact);
  Bytes badTrailer = zlibWrap(exact);
  badTrailer.back() ^= 0x01;
  EXPECT_EQ(inflateError(badTrailer), "gzip inflate failed: -3");
  const Bytes cutTrailer(badTrailer.begin(), badTrailer.end() - 2);
  EXPECT_EQ(inflateError(cutTrailer), "SPZ file is cut short: its gzip stream breaks off before its end");
}

// A small file whose header announces millions of splats is refused after its header, before
// gigabytes are inflated; the same count with the bytes to back it is not.
TEST(GunzipData, HeaderBeyondWhatTheStreamCanHoldIsRefused) {
  const Bytes zeros(1 << 16, 0);
  EXPECT_EQ(inflateError(gzip(concat({header(2, 50'000'000), zeros}))),
            "SPZ header announces more splats than the compressed file can hold");
  EXPECT_EQ(inflateError(gzip(concat({header(1, 4'000'000'000u), zeros}))),
            "SPZ header announces more splats than the compressed file can hold");
  const Bytes backed = concat({header(2, 2000), Bytes(2000 * 19, 0)});
  EXPECT_EQ(gunzipData(gzip(backed)), backed);
}

// Every section of n splats filled with bytes that differ from splat to splat.
Bytes patternedSPZ(std::uint32_t version, std::uint32_t n, std::uint8_t degree, std::uint8_t flags) {
  Bytes data = header(version, n, degree, 12, flags);
  const SPZSectionBytes s = spzSectionBytesPerSplat(version, spzCoefficientsForDegree(degree));
  std::uint64_t perSplat = s.positions + s.alphas + s.colors + s.scales + s.rotations + s.sh;
  if (version != 1 && flags >= kSPZLodFlagThreshold) perSplat += kSPZLodBytesPerSplat;
  for (std::uint64_t i = 0; i < n * perSplat; ++i) data.push_back(static_cast<std::uint8_t>((i * 7 + i / 5) % 251));
  return data;
}

TEST(GunzipSPZFirstPoints, KeepsTheFirstSplatsOfEverySectionAsTheWholeReadSeesThem) {
  struct Case {
    std::uint32_t version;
    std::uint8_t degree;
    std::uint8_t flags;
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{2, 2, 0}, Case{3, 3, 0}, Case{2, 1, 0x80}}) {
    const std::uint32_t n = 7;
    const Bytes whole = patternedSPZ(c.version, n, c.degree, c.flags);
    const GaussianCloud all = parseSPZ(whole);
    for (const std::uint64_t keep : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7}, std::uint64_t{100}}) {
      const SPZFirstPoints first = gunzipSPZFirstPoints(gzip(whole), keep);
      EXPECT_EQ(first.declaredPoints, n);
      EXPECT_EQ(first.inflatedBytes, whole.size());
      if (keep >= n) {
        EXPECT_EQ(first.data, whole);
        continue;
      }
      const GaussianCloud kept = parseSPZ(first.data);
      ASSERT_EQ(kept.numPoints, static_cast<std::int64_t>(keep));
      for (std::uint64_t i = 0; i < keep; ++i) {
        EXPECT_EQ(kept.positions[i], all.positions[i]) << c.version << " " << i;
        EXPECT_EQ(kept.scalesExp[i], all.scalesExp[i]);
        EXPECT_EQ(kept.rotationsXYZ[i], all.rotationsXYZ[i]);
        EXPECT_EQ(kept.alphasU8[i], all.alphasU8[i]);
        EXPECT_EQ(kept.colorsU8[i], all.colorsU8[i]);
        const int k = spzCoefficientsForDegree(c.degree);
        for (int j = 0; j < k; ++j) EXPECT_EQ((*kept.shCoeffs)[i * k + j], (*all.shCoeffs)[i * k + j]);
      }
      // The cut buffer is one the header readers place their sections in.
      const SPZHeaderLayout layout = parseSPZHeader(first.data);
      EXPECT_EQ(layout.pointCount, keep);
      EXPECT_EQ(layout.endOffset, first.data.size());
      if (c.flags >= kSPZLodFlagThreshold) {
        const SPZHeaderLayout wholeLayout = parseSPZHeader(whole);
        EXPECT_TRUE(std::equal(first.data.begin() + static_cast<std::ptrdiff_t>(layout.childStartsOffset),
                               first.data.end(),
                               whole.begin() + static_cast<std::ptrdiff_t>(wholeLayout.childStartsOffset)));
      }
    }
  }
}

TEST(GunzipSPZFirstPoints, AShortStreamOrAForeignHeaderIsLeftForTheReadersToRefuse) {
  const Bytes whole = patternedSPZ(2, 7, 1, 0);
  // Cut inside the last section, past the kept rows: the whole read is truncated, so is this one.
  const Bytes cut(whole.begin(), whole.end() - 3);
  const SPZFirstPoints first = gunzipSPZFirstPoints(gzip(cut), 2);
  EXPECT_EQ(first.data.size(), 16u);
  EXPECT_EQ(parseError(first.data), "SPZ: data truncated or corrupt");
  EXPECT_THROW(parseSPZHeader(first.data), SPZHeaderError);
  // A header no reader takes comes back as it is, for the reader to name.
  const Bytes foreign = concat({Bytes{'N', 'O', 'P', 'E', 2, 0, 0, 0, 1, 0, 0, 0}, Bytes(40, 0)});
  EXPECT_EQ(parseError(gunzipSPZFirstPoints(gzip(foreign), 1).data), "Bad magic: 0x45504f4e");
  // Stream failures are the inflate's own.
  EXPECT_THROW(gunzipSPZFirstPoints(whole, 1), SPZError);
  EXPECT_THROW(gunzipSPZFirstPoints(gzip(concat({header(2, 50'000'000), Bytes(100, 0)})), 1), SPZError);
}

TEST(GunzipSPZFirstPoints, ZeroStreamWithinTheInflateRatioIsReadForItsHeaderAndFirstSplatOnly) {
  // 10 million splats of degree 3 in zeros: 640 MB inflated from about 620 KB.
  const Bytes bomb = bombs::zeroSPZ(10'000'000, 3);
  EXPECT_LT(bomb.size(), 1'000'000u);
  const std::uint64_t inflated = 16 + 10'000'000ull * (9 + 1 + 3 + 3 + 3 + 45);
  const std::optional<SPZDeclaredSize> declared = peekSPZDeclaredSize(bomb);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->points, 10'000'000u);
  EXPECT_EQ(declared->shDegree, 3);
  EXPECT_EQ(declared->inflatedBytes, inflated);
  const SPZFirstPoints first = gunzipSPZFirstPoints(bomb, 1);
  EXPECT_EQ(first.declaredPoints, 10'000'000u);
  EXPECT_EQ(first.inflatedBytes, inflated);
  EXPECT_EQ(first.data.size(), 16u + 64u);
  EXPECT_EQ(parseSPZ(first.data).numPoints, 1);
  EXPECT_EQ(peekSPZDeclaredSize(Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(peekSPZDeclaredSize(gzip(Bytes{'N', 'O', 'P', 'E', 2, 0, 0, 0, 1, 0, 0, 0})), std::nullopt);
}

TEST(ParseSPZ, HeaderFailures) {
  using C = SPZError::Kind;
  struct Case {
    const char* what;
    Bytes data;
    C errorCase;
    std::string text;
  };
  auto prefix = [](const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  };
  const Case cases[] = {
      {"7 bytes", Bytes{'N', 'G', 'S', 'P', 2, 0, 0}, C::truncated,
       "SPZ: data truncated or corrupt"},
      {"7 bytes of other data", Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'}, C::truncated,
       "SPZ: data truncated or corrupt"},
      {"bad magic", Bytes{'1', '2', '3', '4', 2, 0, 0, 0}, C::invalidFormat,
       "Bad magic: 0x34333231"},
      {"version 4", header(4, 1), C::invalidFormat, "Unsupported version: 4"},
      {"version 0", header(0, 1), C::invalidFormat, "Unsupported version: 0"},
      {"degree 4", header(2, 1, 4), C::invalidFormat, "Unsupported SH degree: 4"},
      {"degree 255", header(3, 1, 255), C::invalidFormat, "Unsupported SH degree: 255"},
      {"v2 cut in the count", prefix(header(2, 1), 11), C::truncated,
       "SPZ: data truncated or corrupt"},
      {"v2 cut in the flags", prefix(header(2, 1), 14), C::truncated,
       "SPZ: data truncated or corrupt"},
      {"v2 cut before reserved", prefix(header(2, 0), 15),
       C::truncated, "SPZ: data truncated or corrupt"},
      {"many splats, no sections", header(3, 0xFFFFFFFFu, 3), C::truncated,
       "SPZ: data truncated or corrupt"},
  };
  for (const Case& c : cases) {
    C got{};
    EXPECT_EQ(parseError(c.data, &got), c.text) << c.what;
    EXPECT_EQ(got, c.errorCase) << c.what;
  }
}

TEST(ParseSPZ, SectionLengthsByVersion) {
  // One splat of degree 1: v1 16 bytes per splat and no SH, v2 19 + 9, v3 20 + 9.
  struct Case {
    std::uint32_t version;
    std::size_t headerBytes;
    std::size_t sectionBytes;
  };
  const Case cases[] = {{1, 12, 16}, {2, 16, 19 + 9}, {3, 16, 20 + 9}};
  for (const Case& c : cases) {
    const Bytes head = header(c.version, 1, 1);
    ASSERT_EQ(head.size(), c.headerBytes);
    Bytes data = concat({head, Bytes(c.sectionBytes, 128), Bytes{9, 9, 9}});  // trailing bytes
    const GaussianCloud cloud = parseSPZ(data);
    EXPECT_EQ(cloud.numPoints, 1);
    EXPECT_EQ(cloud.shDegree, c.version == 1 ? 0 : 1);
    EXPECT_EQ(cloud.shCoeffs.has_value(), c.version != 1);
    data.resize(c.headerBytes + c.sectionBytes - 1);  // one byte short of the last section
    EXPECT_EQ(parseError(data), "SPZ: data truncated or corrupt") << c.version;
  }
}

TEST(ParseSPZ, ZeroSplats) {
  const GaussianCloud none = parseSPZ(header(2, 0, 2, 0, 1));
  EXPECT_EQ(none.numPoints, 0);
  EXPECT_TRUE(none.antialiased);
  ASSERT_TRUE(none.shCoeffs.has_value());
  EXPECT_TRUE(none.shCoeffs->empty());
  EXPECT_FALSE(parseSPZ(header(2, 0)).shCoeffs.has_value());
  EXPECT_FALSE(parseSPZ(header(1, 0)).antialiased);
}

TEST(ParseSPZ, Positions) {
  // 12 fraction bits: 4096 is 1.0; 00 00 80 is -8388608 / 4096. y and z are negated by the
  // change of frame.
  GaussianCloud c = parseSPZ(oneSplatV2({0x00, 0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0x20, 0x00}, {128, 128, 128}, 12));
  EXPECT_EQ(c.positions[0][0], 1.0f);
  EXPECT_EQ(c.positions[0][1], 8388608.0f / 4096.0f);
  EXPECT_EQ(c.positions[0][2], -2.0f);

  // Position (1, 2, 3) comes out as (1, -2, -3); version 1 stores half floats.
  c = parseSPZ(oneSplatV2({1, 0, 0, 2, 0, 0, 3, 0, 0}));
  EXPECT_EQ(c.positions[0], (std::array<float, 3>{1, -2, -3}));
  Bytes v1 = header(1, 1);
  for (float v : {1.0f, 2.0f, -3.5f}) {
    const std::uint16_t h = floatToHalf(v);
    v1.push_back(h & 0xFF);
    v1.push_back(h >> 8);
  }
  v1 = concat({v1, {255}, {128, 128, 128}, {160, 160, 160}, {128, 128, 128}});
  c = parseSPZ(v1);
  EXPECT_EQ(c.positions[0], (std::array<float, 3>{1, -2, 3.5f}));

  // Very large fraction-bit counts scale by their power of two without overflow.
  c = parseSPZ(oneSplatV2({0, 0, 0x40, 0, 0, 0, 0, 0, 0}, {128, 128, 128}, 160));
  EXPECT_EQ(c.positions[0][0], std::ldexp(4194304.0f, -160));
}

TEST(ParseSPZ, ColourScaleAlphaAndSHBytes) {
  const Bytes colours = {0, 64, 128, 200, 255, 255};
  Bytes data = concat({header(2, 2, 1), Bytes(18, 0), {7, 200}, colours, {0, 255, 16, 160, 160, 160},
                       Bytes(6, 128),
                       // splat 0: coefficient 2 (not negated) carries 0, 128, 255
                       {128, 128, 128, 128, 128, 128, 0, 128, 255}, Bytes(9, 128)});
  const GaussianCloud c = parseSPZ(data);
  EXPECT_EQ(c.colorsU8[0], (std::array<std::uint8_t, 3>{0, 8, 128}));
  EXPECT_EQ(c.colorsU8[1], (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(c.alphasU8, (std::vector<std::uint8_t>{7, 200}));
  EXPECT_EQ(c.scalesExp[0], (std::array<float, 3>{-10.0f, 255.0f / 16.0f - 10.0f, -9.0f}));
  const auto& sh = *c.shCoeffs;
  ASSERT_EQ(sh.size(), 6u);
  EXPECT_EQ(sh[2], (std::array<float, 3>{-1.0f, 0.0f, 127.0f / 128.0f}));
}

TEST(ParseSPZ, SHNegationIndicesFollowTheHalfTurn) {
  for (int degree = 1; degree <= 3; ++degree) {
    const int k = degree == 1 ? 3 : degree == 2 ? 8 : 15;
    Bytes sh(3 * k, 192);  // every coefficient 0.5 in the file
    const GaussianCloud c = parseSPZ(concat({header(3, 1, static_cast<std::uint8_t>(degree)),
                                             Bytes(9 + 1 + 3 + 3, 0), {0, 0, 0, 0xC0}, sh}));
    const std::vector<int> negatedAll = {0, 1, 3, 6, 8, 10, 11, 13};
    for (int j = 0; j < k; ++j) {
      const bool negated = std::find(negatedAll.begin(), negatedAll.end(), j) != negatedAll.end();
      for (float v : (*c.shCoeffs)[j]) EXPECT_EQ(v, negated ? -0.5f : 0.5f) << degree << " " << j;
    }
  }
}

TEST(ParseSPZ, Rotations) {
  auto v3Rotation = [](std::uint32_t word) {
    Bytes r;
    putU32(r, word);
    return parseSPZ(concat({header(3, 1), Bytes(9 + 1 + 3 + 3, 0), r})).rotationsXYZ[0];
  };
  // L = 3 and all other components zero: identity.
  EXPECT_EQ(v3Rotation(0xC0000000u), (std::array<float, 3>{0, 0, 0}));

  // L = 3 (w largest); z in the lowest bits, then y, then x. x = +0.5*0.7071, y = -0.25*0.7071
  // roughly, z = 0. The half turn negates y and z.
  const std::uint32_t xBits = 255, yBits = 128 | 0x200;  // magnitudes 255/511, 128/511
  const std::uint32_t word = (3u << 30) | (xBits << 20) | (yBits << 10) | 0;
  const float x = 255.0f / 511.0f * 0.70710677f;
  const float y = -(128.0f / 511.0f * 0.70710677f);
  const float w = std::sqrt(1.0f - x * x - y * y);
  std::array<float, 3> got = v3Rotation(word);
  const float n = std::sqrt(x * x + y * y + w * w);
  EXPECT_NEAR(got[0], x / n, 1e-6);
  EXPECT_NEAR(got[1], -y / n, 1e-6);
  EXPECT_NEAR(got[2], 0.0f, 1e-6);

  // L = 0 (x largest) with w negative in the file: the decode flips the sign so w >= 0, then the
  // frame change negates y and z.
  const std::uint32_t wNegative = 100 | 0x200;
  const std::uint32_t wordL0 = (0u << 30) | (0u << 20) | (0u << 10) | wNegative;
  got = v3Rotation(wordL0);
  const float wl = -(100.0f / 511.0f * 0.70710677f);
  const float xl = std::sqrt(1.0f - wl * wl);
  EXPECT_NEAR(got[0], -xl, 1e-6);  // negated together with w
  EXPECT_NEAR(got[1], 0.0f, 1e-6);
  EXPECT_NEAR(got[2], 0.0f, 1e-6);

  // Versions 1 and 2: three bytes b / 127.5 - 1; 255, 0, 128 is about (1, -1, 0), normalised.
  const GaussianCloud c = parseSPZ(oneSplatV2(Bytes(9, 0), {255, 0, 128}));
  const float bx = 255 / 127.5f - 1, by = 0 / 127.5f - 1, bz = 128 / 127.5f - 1;
  const float bn = std::sqrt(bx * bx + by * by + bz * bz);
  EXPECT_NEAR(c.rotationsXYZ[0][0], bx / bn, 1e-6);
  EXPECT_NEAR(c.rotationsXYZ[0][1], -by / bn, 1e-6);
  EXPECT_NEAR(c.rotationsXYZ[0][2], -bz / bn, 1e-6);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

std::string headRefusal(const Bytes& file, std::size_t held) {
  headread::MemoryHeadSource head(std::string_view(reinterpret_cast<const char*>(file.data()), held), file.size());
  const SPZHeadAnswer answer = readSPZHead(head);
  return answer.kind == SPZHeadAnswer::Kind::refused ? answer.reason : "no refusal";
}

// A file that starts with an SPZ header of a version this reader lacks, outside any wrapper (the
// layout of version 4), is refused by its version on every road into the stream, before any of it
// is inflated: the same bytes behind a gzip wrapper would inflate first. A cut stream is called cut
// short wherever it breaks off, the wrapper's own header included.
TEST(GunzipData, UnwrappedNewerVersionAndCutStreamsAreSaidInWords) {
  const std::string v4 = "SPZ version 4, which this app does not read (it reads versions 1 to 3)";
  for (const std::uint32_t version : {4u, 5u, 0u}) {
    SCOPED_TRACE(version);
    // Whatever follows the header: a gzip stream after it must not be reached.
    const Bytes file = concat({header(version, 32, 3, 12), gzip(oneSplatV2()), Bytes(200, 0)});
    const std::string expected = "SPZ version " + std::to_string(version) +
                                 ", which this app does not read (it reads versions 1 to 3)";
    EXPECT_EQ(inflateError(file), expected);
    EXPECT_EQ(headRefusal(file, 8), expected);
    EXPECT_THROW(gunzipSPZFirstPoints(file, 1), SPZError);
  }
  EXPECT_EQ(inflateError(header(4, 0)), v4);
  // Seven bytes cannot say the version, only that they start no stream.
  const Bytes v4Header = header(4, 0);
  EXPECT_EQ(inflateError(Bytes(v4Header.begin(), v4Header.begin() + 7)),
            "not an SPZ file: it does not start with a gzip or zlib stream");

  const Bytes wrapped = gzip(patternedSPZ(3, 500, 1, 0));
  for (const std::size_t keep : {std::size_t{3}, std::size_t{12}, wrapped.size() / 2, wrapped.size() - 1}) {
    SCOPED_TRACE(keep);
    const Bytes cut(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(inflateError(cut), "SPZ file is cut short: its gzip stream breaks off before its end");
  }
}

// A file whose first bytes refuse it is refused from them, before the rest is read: an empty
// file, 64 MiB of zeros (a sparse file, as a failed download leaves) and a version 4 file with a
// large body cost a few bytes. A file they do not refuse is read whole.
TEST(ReadSPZFile, FirstBytesThatRefuseAFileAreAllThatIsRead) {
  base::testing::TemporaryFolder folder;
  const auto write = [&](const std::string& name, const Bytes& head, std::uint64_t size) {
    const std::filesystem::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::filesystem::resize_file(path, size);
    return path.string();
  };
  const struct {
    const char* name;
    Bytes head;
    std::uint64_t size;
    std::string refusal;
  } cases[] = {
      {"empty.spz", {}, 0, "not an SPZ file: the file is empty"},
      {"zeros.spz", {}, std::uint64_t{64} << 20, "not an SPZ file: it does not start with a gzip or zlib stream"},
      {"text.spz", Bytes(16, 'a'), std::uint64_t{64} << 20, "not an SPZ file: it does not start with a gzip or zlib stream"},
      {"v4.spz", header(4, 1000000, 3, 12), std::uint64_t{64} << 20,
       "SPZ version 4, which this app does not read (it reads versions 1 to 3)"},
  };
  constexpr std::uint64_t kCountingSlack = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.head, c.size);
    const std::uint64_t before = bytesReadByThisThread();
    try {
      readSPZFile(path);
      ADD_FAILURE() << "read";
    } catch (const SPZError& error) {
      EXPECT_EQ(error.what(), c.refusal);
    }
    EXPECT_LE(bytesReadByThisThread() - before, kCountingSlack);
  }
  const Bytes wrapped = gzip(patternedSPZ(3, 500, 1, 0));
  const std::string path = write("scene.spz", wrapped, wrapped.size());
  const std::uint64_t before = bytesReadByThisThread();
  const FileBytes file = readSPZFile(path);
  EXPECT_LE(bytesReadByThisThread() - before, wrapped.size() + kCountingSlack);
  EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), wrapped.begin(), wrapped.end()));
}

}  // namespace
}  // namespace nimbrel
