/*
 * Pins the property encoders and decoders to exact bytes, values and error codes, so a change to a
 * stored format or to its rounding shows up as a failed expectation. Small hand-computed tables
 * fix each format, then larger sweeps compare the block decoders with a plain one-value-at-a-time
 * decode, bit for bit. Round trips run encoder output through the matching decoder and allow about
 * half a quantiser step. Error cases pass a callable to failsWithRAD together with the expected
 * code. Float inputs and results are splat-major while most encoded blocks are component-planar,
 * so nearly all index arithmetic here converts between those two layouts.
 */
#include "app/rad/rad_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "app/rad/rad_test_expect.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// Each size is values per splat times N times bytes per value: sh2 as s8 is 15 x 100 x 1 = 1500,
// and center as f32_lebytes is 3 x 100 x 4 = 1200. Orientation as f32 gives 0 although
// decodeRADOrientation accepts that encoding, so a size of 0 does not mean the decoders refuse the
// pair. A count of 0 gives 0 as well.
TEST(RADPropertyDecoding, ByteCountTable) {
  struct Case { const char* property; const char* encoding; std::int64_t n; std::int64_t bytes; };
  const Case cases[] = {
      {"sh2", "s8", 100, 1500},          {"center", "f32_lebytes", 100, 1200},
      {"orientation", "f32", 100, 0},    {"orientation", "oct88r8", 100, 300},
      {"unknown", "f32", 100, 0},        {"alpha", "f16", 10, 20},
      {"sh3", "s8", 2, 42},              {"child_count", "u16", 5, 10},
      {"child_start", "u32", 5, 20},     {"scales", "ln_0r8", 4, 12},
      {"rgb", "bogus", 4, 0},            {"sh1", "s8_delta", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(radPropertyByteCount(c.property, c.encoding, c.n), c.bytes) << c.property << " " << c.encoding;
  }
}

// ElementsAre compares floats exactly, so even a last-bit change in a decode formula fails here.
// The tables are kept to one or two components, which lets each expected value be worked out by
// hand.
TEST(RADPropertyDecoding, DecodeTables) {
  // r8 with min 0, max 1.
  EXPECT_THAT(decodeRADProperty(Bytes{0, 255, 128}, "r8", 1, 3, 0.0f, 1.0f), ElementsAre(0.0f, 1.0f, 128.0f / 255.0f));
  // r8_delta: stored 10, 10, 230 are codes 10, 20, 250; a step from 250 down to 5 stores 11.
  const auto delta = decodeRADProperty(Bytes{10, 10, 230, 11}, "r8_delta", 1, 4, 0.0f, 255.0f);
  // The running code is 8 bits wide: 10 + 10 = 20, 20 + 230 = 250, then 250 + 11 = 261 wraps to 5.
  // A range of 0 to 255 makes each decoded value equal to its code.
  EXPECT_THAT(delta, ElementsAre(10.0f, 20.0f, 250.0f, 5.0f));
  // s8 with max 2.
  EXPECT_THAT(decodeRADProperty(Bytes{127, 129, 128}, "s8", 1, 3, std::nullopt, 2.0f),
              ElementsAre(2.0f, -2.0f, (-128.0f / 127.0f) * 2.0f));
  // s8_delta wraps in 8 bits.
  EXPECT_THAT(decodeRADProperty(Bytes{100, 100}, "s8_delta", 1, 2, std::nullopt, 127.0f),
              ElementsAre(100.0f, -56.0f));
  // ln_0r8 with min -12, max 9.
  EXPECT_THAT(decodeRADProperty(Bytes{0, 1, 255}, "ln_0r8", 1, 3, -12.0f, 9.0f),
              ElementsAre(0.0f, std::exp(-12.0f), std::exp(9.0f)));
  // f16 and ln_f16: 0x3C00 is 1.0.
  EXPECT_THAT(decodeRADProperty(Bytes{0x00, 0x3C}, "f16", 1, 1, {}, {}), ElementsAre(1.0f));
  // The half is widened first and the exponential taken afterwards, so a stored 1.0 comes back as
  // e. Neither bound is needed for this encoding.
  EXPECT_THAT(decodeRADProperty(Bytes{0x00, 0x3C}, "ln_f16", 1, 1, {}, {}), ElementsAre(std::exp(1.0f)));
  // f16_lebytes: low bytes plane then high bytes plane.
  EXPECT_THAT(decodeRADProperty(Bytes{0x00, 0x00, 0x3C, 0x40}, "f16_lebytes", 1, 2, {}, {}), ElementsAre(1.0f, 2.0f));
  // f32 plain, component planes to splat-major: x0 x1 y0 y1 -> (x0, y0), (x1, y1).
  Bytes f32;
  // Shifting the bit pattern out from its low end gives little-endian bytes whatever the byte
  // order of the machine running the test.
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int b = 0; b < 4; ++b) f32.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  EXPECT_THAT(decodeRADProperty(f32, "f32", 2, 2, {}, {}), ElementsAre(1.0f, 3.0f, 2.0f, 4.0f));
  // A longer block is accepted; with N = 0 nothing is needed.
  EXPECT_THAT(decodeRADProperty(Bytes{0, 255, 9, 9}, "r8", 1, 2, 0.0f, 1.0f), ElementsAre(0.0f, 1.0f));
  // Only max is required for s8, so leaving out min is no error, and nine components of zero
  // splats need no bytes.
  EXPECT_TRUE(decodeRADProperty({}, "s8", 9, 0, {}, 1.0f).empty());
  EXPECT_TRUE(decodeRADOrientation({}, "oct88r8", 0).empty());
  EXPECT_TRUE(decodeRADUInt16Property({}, 1, 0).empty());
}

// With only x, y and z stored, w comes from the unit length: (0.6, 0, 0) gives sqrt(1 - 0.36) =
// 0.8. For (1, 1, 0) the remainder is 1 - 2 = -1, and without a clamp before the root the result
// would be NaN.
TEST(RADPropertyDecoding, OrientationFromThreeValuesRebuildsW) {
  auto f32Bytes = [](std::vector<float> planar) {
    Bytes out;
    for (float v : planar) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return out;
  };
  // The input is planar, x0 x1 y0 y1 z0 z1, so the splats are (0.6, 0, 0) and (1, 1, 0). The
  // output has four floats per splat, which puts the second w at index 7.
  const auto q = decodeRADOrientation(f32Bytes({0.6f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f}), "f32", 2);
  ASSERT_EQ(q.size(), 8u);
  EXPECT_FLOAT_EQ(q[0], 0.6f);
  EXPECT_NEAR(q[3], 0.8f, 1e-6f);
  EXPECT_EQ(q[7], 0.0f);  // (1, 1, 0): clamped to 0
  // An angle byte of 0 means no rotation, so the vector part has to vanish even though the axis
  // bytes point along x.
  const auto identity = decodeRADOrientation(Bytes{255, 128, 0}, "oct88r8", 1);
  EXPECT_NEAR(identity[0], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(identity[3], 1.0f);
}

// Codes 30 to 36 cover absent bounds and unsupported encodings, and codes from 40 up cover blocks
// that are too short. Both the number and the full message text are checked, so rewording a
// message breaks this table.
TEST(RADPropertyDecoding, ErrorTable) {
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    std::string message;
  };
  // One byte is a complete block for one splat of one component in the single-byte encodings, so
  // the rows that leave out a bound can fail for that reason alone. The lambdas capture it by
  // reference, so it has to outlive the loop that runs them.
  const Bytes one{1};
  // Each size row is exactly one byte short, such as 7 of the 8 bytes that two f32 values need,
  // which catches an off-by-one in the check. "F32" shows that encoding names are case-sensitive.
  // In the absurd count, 3 x (INT64_MAX / 2) x 4 exceeds 64 bits; a wrapped product could look
  // small enough to pass, so the size calculation must not wrap.
  const std::vector<Case> cases = {
      {"r8 min", [&] { decodeRADProperty(one, "r8", 1, 1, std::nullopt, 1.0f); }, 30, "RAD: r8 encoding missing min/max"},
      {"r8_delta max", [&] { decodeRADProperty(one, "r8_delta", 1, 1, 0.0f, std::nullopt); }, 31, "RAD: r8_delta encoding missing min/max"},
      {"s8", [&] { decodeRADProperty(one, "s8", 1, 1, 0.0f, std::nullopt); }, 32, "RAD: s8 encoding missing max"},
      {"s8_delta", [&] { decodeRADProperty(one, "s8_delta", 1, 1, {}, {}); }, 33, "RAD: s8_delta encoding missing max"},
      {"ln_0r8", [&] { decodeRADProperty(one, "ln_0r8", 1, 1, {}, 1.0f); }, 34, "RAD: ln_0r8 encoding missing min/max"},
      {"unknown", [&] { decodeRADProperty(one, "F32", 1, 1, {}, {}); }, 35, "RAD: unsupported encoding F32"},
      {"orientation", [&] { decodeRADOrientation(one, "r8", 1); }, 36, "RAD: unsupported orientation encoding r8"},
      {"f32", [&] { decodeRADProperty(Bytes(7), "f32", 2, 1, {}, {}); }, 40, "RAD: f32 payload too small"},
      {"f16", [&] { decodeRADProperty(Bytes(3), "f16", 2, 1, {}, {}); }, 41, "RAD: f16 payload too small"},
      {"f32_lebytes", [&] { decodeRADProperty(Bytes(11), "f32_lebytes", 3, 1, {}, {}); }, 42, "RAD: f32_lebytes payload too small"},
      {"f16_lebytes", [&] { decodeRADProperty(Bytes(1), "f16_lebytes", 1, 1, {}, {}); }, 43, "RAD: f16_lebytes payload too small"},
      {"r8 size", [&] { decodeRADProperty(Bytes(2), "r8", 3, 1, 0.0f, 1.0f); }, 44, "RAD: r8 payload too small"},
      {"r8_delta size", [&] { decodeRADProperty(Bytes(2), "r8_delta", 1, 3, 0.0f, 1.0f); }, 45, "RAD: r8_delta payload too small"},
      {"s8 size", [&] { decodeRADProperty(Bytes(8), "s8", 9, 1, {}, 1.0f); }, 46, "RAD: s8 payload too small"},
      {"s8_delta size", [&] { decodeRADProperty({}, "s8_delta", 1, 1, {}, 1.0f); }, 47, "RAD: s8_delta payload too small"},
      {"ln_0r8 size", [&] { decodeRADProperty(Bytes(2), "ln_0r8", 3, 1, 0.0f, 1.0f); }, 48, "RAD: ln_0r8 payload too small"},
      {"ln_f16 size", [&] { decodeRADProperty(Bytes(1), "ln_f16", 1, 1, {}, {}); }, 49, "RAD: ln_f16 payload too small"},
      {"oct88r8 size", [&] { decodeRADOrientation(Bytes(5), "oct88r8", 2); }, 50, "RAD: oct88r8 payload too small"},
      {"u16 size", [&] { decodeRADUInt16Property(Bytes(3), 1, 2); }, 56, "RAD: u16 payload too small"},
      {"u32 size", [&] { decodeRADUInt32Property(Bytes(7), 1, 2); }, 57, "RAD: u32 payload too small"},
      {"absurd count", [&] { decodeRADProperty(one, "f32", 3, INT64_MAX / 2, {}, {}); }, 40, "RAD: f32 payload too small"},
  };
  for (const Case& c : cases) EXPECT_TRUE(failsWithRAD(c.call, c.code, c.message)) << c.name;
}

// Packs four loose components in the x, y, z, w order the encoder reads. The local array outlives
// the call and the bytes come back by value, so nothing dangles.
std::array<std::uint8_t, 3> oct(float x, float y, float z, float w) {
  const float q[4] = {x, y, z, w};
  return octahedralEncode(q);
}

// The element k of a component-planar block of T values, decoded the plain way, one value at a
// time: the reference the block decoders must match bit for bit.
float referenceValue(const std::string& encoding, const Bytes& b, std::size_t k, std::size_t total,
                     std::uint8_t running, float lo, float hi) {
  // Takes a byte offset, not an element index, so callers pass 2 * k for interleaved halves.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
  // The top byte is widened to unsigned before its shift, because a byte of 128 or more shifted by
  // 24 as an int would run into the sign bit.
  if (encoding == "f32") return std::bit_cast<float>(static_cast<std::uint32_t>(b[4 * k] | (b[4 * k + 1] << 8) | (b[4 * k + 2] << 16)) | (static_cast<std::uint32_t>(b[4 * k + 3]) << 24));
  if (encoding == "f16") return halfToFloat(u16(2 * k));
  if (encoding == "f32_lebytes") {
    // Each byte plane spans all components, so the stride between the bytes of one value is total,
    // not the splat count.
    return std::bit_cast<float>(static_cast<std::uint32_t>(b[k] | (b[total + k] << 8) | (b[2 * total + k] << 16)) | (static_cast<std::uint32_t>(b[3 * total + k]) << 24));
  }
  if (encoding == "f16_lebytes") return halfToFloat(static_cast<std::uint16_t>(b[k] | (b[total + k] << 8)));
  if (encoding == "ln_f16") return std::exp(halfToFloat(u16(2 * k)));
  // The order of the operations is part of the contract: dividing the code by 255 first and
  // scaling afterwards rounds differently from multiplying by a precomputed (hi - lo) / 255, and
  // the comparison is on bits.
  if (encoding == "r8") return (hi - lo) * (static_cast<float>(b[k]) / 255.0f) + lo;
  if (encoding == "r8_delta") return (hi - lo) * (static_cast<float>(running) / 255.0f) + lo;
  if (encoding == "s8") return (static_cast<float>(static_cast<std::int8_t>(b[k])) / 127.0f) * hi;
  if (encoding == "s8_delta") return (static_cast<float>(static_cast<std::int8_t>(running)) / 127.0f) * hi;
  // Code 0 is reserved for a scale of exactly zero, so the logarithmic codes start at 1: code 1
  // gives exp(lo), and code 255 gives exp(hi) up to rounding, 254 steps later.
  if (encoding == "ln_0r8") return b[k] == 0 ? 0.0f : std::exp(((hi - lo) / 254.0f) * static_cast<float>(b[k] - 1) + lo);
  ADD_FAILURE() << encoding;
  return 0.0f;
}

// Block decoders may use tables or batches as long as each result has the same bits as the plain
// formula. Varying the component count also checks the planar to splat-major transposition.
TEST(RADPropertyDecoding, BlockDecodesMatchThePerValueDecodeBitForBit) {
  // 263 splats: with byte (i * 7 + c * 13) mod 256 every component sees every code, and the
  // delta encodings wrap many times. Every width a property has, and a width none has.
  const std::size_t n = 263;
  const std::vector<std::pair<float, float>> ranges{{-12.0f, 9.0f}, {0.0f, 1.0f}, {0.3f, 0.7f}, {-1.0f, 2.5f}};
  // The fixed seed makes the multi-byte inputs the same on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  for (const std::string encoding : {"f32", "f16", "f32_lebytes", "f16_lebytes", "ln_f16", "r8", "r8_delta", "s8", "s8_delta", "ln_0r8"}) {
    // Derives bytes per value from the name: the two names starting with f32 take 4, those
    // containing 16 take 2 and the rest take 1. An encoding added to the list has to fit this rule
    // or the block gets the wrong size.
    const int width = encoding.starts_with("f32") ? 4 : encoding.find("16") != std::string::npos ? 2 : 1;
    for (const std::size_t c : {1u, 2u, 3u, 9u, 15u, 21u}) {
      const std::size_t total = n * c;
      Bytes bytes(total * static_cast<std::size_t>(width));
      if (width == 1) {
        for (std::size_t comp = 0; comp < c; ++comp) {
          // Since 7 and 256 share no factor, 256 consecutive splats step through all 256 codes,
          // and 263 splats are enough for that in each plane.
          for (std::size_t i = 0; i < n; ++i) bytes[comp * n + i] = static_cast<std::uint8_t>(i * 7 + comp * 13);
        }
      } else {
        // Random bytes can form NaNs, infinities and subnormals, so the decoders are exercised on
        // those patterns too.
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
      }
      for (const auto& [lo, hi] : ranges) {
        const std::vector<float> got = decodeRADProperty(bytes, encoding, static_cast<int>(c), n, lo, hi);
        ASSERT_EQ(got.size(), total);
        std::size_t mismatches = 0;
        for (std::size_t comp = 0; comp < c; ++comp) {
          // The sum restarts with each component, because every plane of a delta encoding begins
          // from code 0.
          std::uint8_t running = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = comp * n + i;
            // Updated for every encoding but read only by the two delta ones. For wider encodings
            // the sum has no meaning, and k still stays inside the block.
            running = static_cast<std::uint8_t>(running + bytes[k]);
            const float want = referenceValue(encoding, bytes, k, total, running, lo, hi);
            // Comparing bit patterns lets equal NaNs match, which == would not, and tells -0 from
            // +0. Mismatches are counted so that a broken decoder reports once per combination
            // instead of once per value.
            if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got[i * c + comp])) ++mismatches;
          }
        }
        EXPECT_EQ(mismatches, 0u) << encoding << " C=" << c << " min " << lo << " max " << hi;
      }
    }
  }
}

// The two sweeps contribute 262144 splats each. Testing the bytes separately and then in pairs
// avoids all 16.7 million three-byte combinations.
TEST(RADPropertyDecoding, Oct88R8BlockDecodeIsTheSingleSplatDecodeBitForBit) {
  // Every angle code against every first axis byte (and a few second ones), then every pair of
  // axis bytes at a few angles: each table entry is reached.
  Bytes bytes;
  for (int angle = 0; angle < 256; ++angle) {
    for (int b0 = 0; b0 < 256; ++b0) {
      for (int b1 : {0, 77, 128, 255}) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(angle)});
    }
  }
  for (int angle : {0, 32, 129, 255}) {
    // The low byte of b is the first axis byte and the next one the second, so counting to 65536
    // visits each pair once.
    for (int b = 0; b < 65536; ++b) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(angle)});
  }
  const std::size_t n = bytes.size() / 3;
  const std::vector<float> got = decodeRADOrientation(bytes, "oct88r8", static_cast<std::int64_t>(n));
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float want[4];
    decodeOct88R8(&bytes[3 * i], want);
    // The counter rises only when the bytes differ, and the details are printed for the first
    // three mismatches while the count carries on to the end.
    if (std::memcmp(want, &got[4 * i], sizeof want) != 0 && ++mismatches < 4) {
      ADD_FAILURE() << "bytes " << int(bytes[3 * i]) << " " << int(bytes[3 * i + 1]) << " " << int(bytes[3 * i + 2]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Filling the buffers with -7 and leaving five floats beyond the kept part exposes a write past
// keep * C. The kept part must equal the start of a full decode.
TEST(RADPropertyDecoding, DecodingIntoWritesOnlyTheKeptSplats) {
  const std::int64_t n = 40, keep = 7;
  std::vector<float> values(3 * n), quats(4 * n);
  // The 120 values run from -5 to about 39, inside the range of -5 to 40 used below, so no code is
  // clamped.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.37f - 5.0f;
  for (std::size_t i = 0; i < quats.size(); ++i) quats[i] = std::sin(static_cast<float>(i));
  const Bytes r8 = encodeR8(values, 3, n, -5.0f, 40.0f);
  const Bytes oct = encodeOct88R8(quats, n);
  const std::vector<float> whole = decodeRADProperty(r8, "r8", 3, n, -5.0f, 40.0f);
  const std::vector<float> wholeQuats = decodeRADOrientation(oct, "oct88r8", n);

  std::vector<float> out(3 * keep + 5, -7.0f);
  decodeRADPropertyInto(r8, "r8", 3, n, -5.0f, 40.0f, keep, out.data());
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3 * keep), std::vector<float>(whole.begin(), whole.begin() + 3 * keep));
  EXPECT_EQ(std::vector<float>(out.begin() + 3 * keep, out.end()), std::vector<float>(5, -7.0f));
  std::vector<float> q(4 * keep + 5, -7.0f);
  decodeRADOrientationInto(oct, "oct88r8", n, keep, q.data());
  EXPECT_EQ(std::vector<float>(q.begin(), q.begin() + 4 * keep), std::vector<float>(wholeQuats.begin(), wholeQuats.begin() + 4 * keep));
  EXPECT_EQ(std::vector<float>(q.begin() + 4 * keep, q.end()), std::vector<float>(5, -7.0f));
  // The size check is on the whole block, not on the kept part.
  EXPECT_TRUE(failsWithRAD([&] { decodeRADPropertyInto(Bytes(r8.begin(), r8.end() - 1), "r8", 3, n, -5.0f, 40.0f, keep, out.data()); }, 44));
  // 119 of 120 bytes would be plenty for the 7 kept splats, which need 21, yet the call has to
  // fail because the block is judged as 40 splats.
  EXPECT_TRUE(failsWithRAD([&] { decodeRADOrientationInto(Bytes(oct.begin(), oct.end() - 1), "oct88r8", n, keep, q.data()); }, 50));
}

// Compared by bits because a float tolerance would also accept the neighbouring single, and that
// could change the angle bytes or decoded values.
TEST(RADEncoders, PiConstantIsOneUlpBelowSinglePi) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kRADOctPi), 0x40490FDAu);
}

// 254.5 is the telling case: rounding halves to even would give 254, while rounding away from zero
// gives 255.
TEST(RADEncoders, ClampRoundToByteRoundsHalvesAwayFromZero) {
  struct Case { float in; int out; };
  for (const Case& c : {Case{127.5f, 128}, Case{-0.4f, 0}, Case{-3.0f, 0}, Case{254.5f, 255},
                        Case{300.0f, 255}, Case{0.49f, 0}, Case{NAN, 0}}) {
    EXPECT_EQ(clampRoundToByte(c.in), c.out) << c.in;
  }
}

// The angle byte is 2 * acos(w) scaled so that pi becomes 255: w = 0.5 gives two thirds of pi,
// hence 170, and w = 0 gives 255. An axis coordinate of 0 maps to 127.5 and rounds up to 128.
TEST(RADEncoders, OctahedralEncodeTable) {
  struct Case { std::array<float, 4> q; std::array<std::uint8_t, 3> bytes; };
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

// For unit quaternions the dot product is the cosine of half the angle between the rotations, so a
// limit of 0.995 allows an error of about 11 degrees.
TEST(RADEncoders, Oct88R8RoundTripsWithinItsQuantisation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sym(-1.0f, 1.0f);
  for (int trial = 0; trial < 2000; ++trial) {
    float q[4] = {sym(rng), sym(rng), sym(rng), sym(rng)};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Normalising matters because w is read as a cosine and the dot product measures an angle only
    // between unit quaternions.
    for (float& v : q) v /= len;
    const auto bytes = octahedralEncode(q);
    float back[4];
    decodeOct88R8(bytes.data(), back);
    // q and -q are one rotation: compare by the absolute dot product.
    const float dot = std::fabs(q[0] * back[0] + q[1] * back[1] + q[2] * back[2] + q[3] * back[3]);
    EXPECT_GT(dot, 0.995f) << trial;
  }
  std::uint8_t identity[3] = {255, 128, 0};
  float back[4];
  decodeOct88R8(identity, back);
  EXPECT_NEAR(back[0], 0.0f, 1e-6f);
  EXPECT_NEAR(back[1], 0.0f, 1e-6f);
  EXPECT_NEAR(back[2], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(back[3], 1.0f);
}

// 0.5 in the range 0 to 1 gives 127.5 and rounds to 128. Equal bounds give 0 rather than a
// division by zero. In the two-component case the planes hold codes 10, 20 and 100, 90, so the
// last difference is -10, stored as 246; had the sum carried over from the first plane, the third
// byte would be 80.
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
  // 0.5 x 127 = 63.5 rounds away from zero to 64, and -63.5 to -64. Values of 5 and -5 clamp to
  // 127 and -127, so the code -128 is not produced.
  EXPECT_THAT(encodeS8(std::vector<float>{0.5f, 5.0f, -5.0f, -0.5f}, 1, 4, 0.0f),
              ElementsAre(64, 127, 129, 192));  // max 0 divides by 1; -127 is 129, -64 is 192
  const float e = std::exp(1.0f);
  // exp(-30) is small enough to count as zero, while exp(-12) is the lower bound and gets code 1.
  // 1e30 clamps to 255. NaN also gives 255 here, unlike clampRoundToByte, where it gives 0. For e
  // the code is 1 + round(13 / 21 x 254) = 158.
  const std::vector<float> scales{0.0f, -1.0f, std::exp(-30.0f), std::exp(-12.0f), std::exp(9.0f), 1e30f, NAN, e};
  EXPECT_THAT(encodeLn0R8(scales, 1, 8, -12.0f, 9.0f), ElementsAre(0, 0, 0, 1, 255, 255, 255, 1 + 157));
  // With equal bounds a positive scale still gets code 1, which keeps it distinct from a scale of
  // zero.
  EXPECT_THAT(encodeLn0R8(std::vector<float>{2.0f}, 1, 1, 3.0f, 3.0f), ElementsAre(1));
}

// The input splats are (1, 2, 3) and (4, 5, 6). Byte b of the k-th planar value lands at b * 6 +
// k, so all the lowest bytes come first and all the highest last.
TEST(RADEncoders, F32LeBytesIsBytePlanesOfComponentPlanes) {
  const std::vector<float> centres{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};  // two splats
  const auto out = encodeF32LeBytes(centres, 3, 2);
  ASSERT_EQ(out.size(), 24u);
  const float order[6] = {1, 4, 2, 5, 3, 6};  // x0 x1 y0 y1 z0 z1
  for (int b = 0; b < 4; ++b) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(out[b * 6 + k], static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(order[k]) >> (8 * b)));
    }
  }
}

// Bytes within one integer run from lowest to highest. The append helper has to leave existing
// content alone, which the leading 9 shows.
TEST(RADEncoders, IntegerEncodersAreComponentPlanesLittleEndian) {
  EXPECT_THAT(encodeU16(std::vector<std::uint16_t>{0x0102, 0xA0B0}, 1, 2), ElementsAre(2, 1, 0xB0, 0xA0));
  EXPECT_THAT(encodeU32(std::vector<std::uint32_t>{0x01020304}, 1, 1), ElementsAre(4, 3, 2, 1));
  std::vector<std::uint8_t> buffer{9};
  appendUInt64LE(0x0102030405060708ull, buffer);
  EXPECT_THAT(buffer, ElementsAre(9, 8, 7, 6, 5, 4, 3, 2, 1));
}

// Every float encoding that has a writer decodes back within one step of its quantiser.
TEST(RADEncoders, FloatEncodingsRoundTripWithinOneStep) {
  constexpr int kComponents = 3;
  constexpr std::int64_t kCount = 257;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> values(kComponents * kCount);
  for (float& v : values) v = dist(rng);
  // The span is now one element longer than N x C, so an encoder that sized its output from the
  // span instead of the counts would fail the size check below.
  values.push_back(1234.0f);  // extra elements past N x C are never read

  struct Case {
    const char* encoding;
    std::vector<std::uint8_t> bytes;
    std::optional<float> min, max;
    float tolerance;
  };
  // Half a step is the largest rounding error, 2 / 255 for r8, and the factor 0.5001 leaves a
  // little room for float arithmetic. The f16 limit of 2 / 1024 is twice the worst rounding error
  // for magnitudes up to 2. The plain f32 bytes must come back unchanged.
  const Case cases[] = {
      {"f32_lebytes", encodeF32LeBytes(values, kComponents, kCount), {}, {}, 0.0f},
      {"f16", encodeF16(values, kComponents, kCount), {}, {}, 2.0f / 1024.0f},
      {"r8", encodeR8(values, kComponents, kCount, -2.0f, 2.0f), -2.0f, 2.0f, 4.0f / 255.0f * 0.5001f},
      {"r8_delta", encodeR8Delta(values, kComponents, kCount, -2.0f, 2.0f), -2.0f, 2.0f, 4.0f / 255.0f * 0.5001f},
      {"s8", encodeS8(values, kComponents, kCount, 2.0f), -2.0f, 2.0f, 2.0f / 127.0f * 0.5001f},
  };
  for (const Case& c : cases) {
    // Center has three values per splat, so its size for one splat divided by 3 is the number of
    // bytes per value.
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
  // The logarithms stay inside the coded range of -12 to 9, so nothing is clamped and no scale
  // falls to the zero code.
  std::uniform_real_distribution<float> logs(-11.0f, 8.0f);
  for (float& s : scales) s = std::exp(logs(rng));
  const auto back = decodeRADProperty(encodeLn0R8(scales, kComponents, kCount, -12.0f, 9.0f), "ln_0r8",
                                      kComponents, kCount, -12.0f, 9.0f);
  for (std::size_t i = 0; i < back.size(); ++i) {
    // The steps are even in the logarithm, so the error is measured there; half a step is about
    // 0.041. A scale wrongly decoded as 0 would give minus infinity and fail.
    EXPECT_NEAR(std::log(back[i]), std::log(scales[i]), 21.0f / 254.0f * 0.5001f) << i;
  }
}

// The largest 16-bit and 32-bit values catch sign extension or a dropped high byte. Two components
// over three splats make the planar order differ from the input order, so the decoder has to undo
// the transposition.
TEST(RADEncoders, IntegerEncodingsRoundTripExactly) {
  const std::vector<std::uint16_t> counts{0, 1, 2, 65535, 7, 9};
  const std::vector<std::uint32_t> starts{0, 1, 4294967295u, 65536, 3, 12};
  EXPECT_THAT(decodeRADUInt16Property(encodeU16(counts, 2, 3), 2, 3), ElementsAreArray(counts));
  EXPECT_THAT(decodeRADUInt32Property(encodeU32(starts, 2, 3), 2, 3), ElementsAreArray(starts));
}

// A default span has a null data pointer, so with a count of 0 the encoders must not read from it.
TEST(RADEncoders, EmptyInputsGiveEmptyBlocks) {
  EXPECT_TRUE(encodeR8({}, 3, 0, 0.0f, 1.0f).empty());
  EXPECT_TRUE(encodeOct88R8({}, 0).empty());
  EXPECT_TRUE(encodeF32LeBytes({}, 3, 0).empty());
}

}  // namespace
}  // namespace nimbrel
