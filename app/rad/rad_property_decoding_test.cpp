/*
 * Pins down how RAD property blocks turn into values, using inputs small enough to work out by
 * hand. The tests follow a block's path: its expected size, the inflate that keeps that many
 * bytes, then the decoders that turn bytes into floats or rotations. Valid input is compared with
 * literal results, while bad input goes through failsWithRAD, which is given the error code and
 * mostly the full message too. Renumbering an error or rewording its text therefore breaks tests
 * here. The tests share no state and can run in any order.
 */
#include "app/rad/rad_property_decoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "app/rad-export/raw_deflate.h"
#include "app/rad/rad_test_expect.h"

namespace nimbrel {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Each size is values per splat times N times bytes per value: sh2 as s8 is 15 x 100 x 1 = 1500,
// and center as f32_lebytes is 3 x 100 x 4 = 1200. A result of 0 has two sources in the table: a
// pair that has no known size, such as rgb with bogus, and a known pair with N = 0, such as the
// sh1 row.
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

// ElementsAre compares floats with plain equality, so even a change in the decoder's order of
// arithmetic that moves the last bit can fail here. The s8 row shows that code -128 is not
// clamped: it decodes to slightly below -max. In the s8_delta row, 100 + 100 = 200 reads as -56 in
// signed 8 bits.
TEST(RADPropertyDecoding, DecodeTables) {
  // r8 with min 0, max 1.
  EXPECT_THAT(decodeRADProperty(Bytes{0, 255, 128}, "r8", 1, 3, 0.0f, 1.0f), ElementsAre(0.0f, 1.0f, 128.0f / 255.0f));
  // r8_delta: stored 10, 10, 230 are codes 10, 20, 250; a step from 250 down to 5 stores 11.
  const auto delta = decodeRADProperty(Bytes{10, 10, 230, 11}, "r8_delta", 1, 4, 0.0f, 255.0f);
  // A range of 0 to 255 makes one code step equal 1.0, so the output shows the running sums
  // themselves. The last is 250 + 11 = 261, which wraps to 5.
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
  EXPECT_THAT(decodeRADProperty(Bytes{0x00, 0x3C}, "ln_f16", 1, 1, {}, {}), ElementsAre(std::exp(1.0f)));
  // f16_lebytes: low bytes plane then high bytes plane.
  EXPECT_THAT(decodeRADProperty(Bytes{0x00, 0x00, 0x3C, 0x40}, "f16_lebytes", 1, 2, {}, {}), ElementsAre(1.0f, 2.0f));
  // f32 plain, component planes to splat-major: x0 x1 y0 y1 -> (x0, y0), (x1, y1).
  Bytes f32;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Shifting writes the low byte first whatever the host's byte order, which is the order the
    // decoder expects.
    for (int b = 0; b < 4; ++b) f32.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  EXPECT_THAT(decodeRADProperty(f32, "f32", 2, 2, {}, {}), ElementsAre(1.0f, 3.0f, 2.0f, 4.0f));
  // A longer block is accepted; with N = 0 nothing is needed.
  EXPECT_THAT(decodeRADProperty(Bytes{0, 255, 9, 9}, "r8", 1, 2, 0.0f, 1.0f), ElementsAre(0.0f, 1.0f));
  EXPECT_TRUE(decodeRADProperty({}, "s8", 9, 0, {}, 1.0f).empty());
  EXPECT_TRUE(decodeRADOrientation({}, "oct88r8", 0).empty());
  EXPECT_TRUE(decodeRADUInt16Property({}, 1, 0).empty());
}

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
  // The input is planar, x0 x1 y0 y1 z0 z1, so the splats are (0.6, 0, 0) and (1, 1, 0). The first
  // gives w = sqrt(1 - 0.36) = 0.8. The second has 1 - 2 = -1 under the root, which without the
  // clamp would be NaN and fail the comparison with 0.
  const auto q = decodeRADOrientation(f32Bytes({0.6f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f}), "f32", 2);
  ASSERT_EQ(q.size(), 8u);
  EXPECT_FLOAT_EQ(q[0], 0.6f);
  EXPECT_NEAR(q[3], 0.8f, 1e-6f);
  EXPECT_EQ(q[7], 0.0f);  // (1, 1, 0): clamped to 0
  const auto identity = decodeRADOrientation(Bytes{255, 128, 0}, "oct88r8", 1);
  EXPECT_NEAR(identity[0], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(identity[3], 1.0f);
}

TEST(RADPropertyDecoding, ErrorTable) {
  struct Case {
    const char* name;
    // Held as a callable so that the error is raised inside failsWithRAD and not while the table
    // is being built.
    std::function<void()> call;
    int code;
    std::string message;
  };
  // One byte is enough for one r8 or s8 value, so the rows about a missing min or max cannot fail
  // on size instead.
  const Bytes one{1};
  // The payloads in the size rows are one byte short of the need, for example 7 bytes where two
  // f32 values take 8. The absurd count would overflow 64 bits once multiplied by 3 components,
  // and it must end as the ordinary size error instead of wrapping to a small need. The F32 row
  // shows that encoding names are case-sensitive.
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

TEST(RADPropertyDecoding, InflateKeepsExactlyWhatIsExpected) {
  Bytes raw(200000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 31 / 7);
  const Bytes stored = rawDeflate(raw, 1).bytes;
  EXPECT_EQ(inflateRADPayload(stored, 200000), raw);
  // A longer result: the extra bytes are dropped, not kept.
  EXPECT_EQ(inflateRADPayload(stored, 10), Bytes(raw.begin(), raw.begin() + 10));
  EXPECT_TRUE(inflateRADPayload(stored, 0).empty());
  EXPECT_TRUE(inflateRADPayload({}, 0).empty());
  // Here a result shorter than expected raises no error 55, so a caller cannot take the returned
  // size for granted.
  EXPECT_TRUE(inflateRADPayload({}, 50).empty());  // no stream, the decoder judges the size
  // Asks for one byte more than the stream holds; the message gives the bytes found, then the
  // bytes wanted.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(stored, 200001); }, 55,
                           "RAD: decompressed payload too small (200000 < 200001)"));
}

TEST(RADPropertyDecoding, CorruptStreamsFailEvenBeyondTheKeptBytes) {
  Bytes raw(100000, 7);
  for (std::size_t i = 0; i < raw.size(); i += 3) raw[i] = static_cast<std::uint8_t>(i);
  const Bytes stored = rawDeflate(raw, 1).bytes;
  const Bytes truncated(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
  // -5 is zlib's Z_BUF_ERROR: the input ran out before the stream reached its end.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(truncated, 100000); }, 54, "RAD: inflate failed (-5)"));
  // Even when the kept part is whole, the broken tail still fails the block.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(truncated, 10); }, 54, "RAD: inflate failed (-5)"));
  // The low three bits of 0xFF mark a final block of the reserved type 3, which inflate rejects at
  // once. An expected size of 0 does not skip the stream when there are stored bytes.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(Bytes{0xFF, 0xFF, 0xFF}, 0); }, 54));
}

}  // namespace
}  // namespace nimbrel
