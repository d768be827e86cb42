/*
 * Checks decoding by offset and the conversion to splat values on hand-built records. A helper
 * lays out six floats and eight bytes as one 32-byte record, and the first test joins two of them
 * to probe offsets at, inside and past the end of the buffer.
 */
#include "app/formats/dot_splat_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nimbrel {
namespace {

std::vector<std::uint8_t> record(std::array<float, 6> floats, std::array<std::uint8_t, 8> bytes) {
  std::vector<std::uint8_t> out(32);
  std::memcpy(out.data(), floats.data(), 24);
  std::memcpy(out.data() + 24, bytes.data(), 8);
  return out;
}

TEST(DotSplatRecord, OffsetsAndBounds) {
  std::vector<std::uint8_t> buffer = record({1, 2, 3, 0.5f, -1, 0}, {255, 0, 0, 255, 128, 128, 128, 128});
  const auto second = record({-4, 5, -6, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8});
  buffer.insert(buffer.end(), second.begin(), second.end());

  const auto r0 = decodeDotSplatRecord(buffer, 0, 0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->index, 0);
  EXPECT_EQ(r0->position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(r0->scale, (std::array<float, 3>{0.5f, -1, 0}));  // passed through unchecked
  EXPECT_EQ(r0->color, (std::array<std::uint8_t, 4>{255, 0, 0, 255}));

  const auto r1 = decodeDotSplatRecord(buffer, 32, 1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->index, 1);
  EXPECT_EQ(r1->position, (std::array<float, 3>{-4, 5, -6}));
  EXPECT_EQ(r1->color, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(r1->rotation, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));

  // Offset 33 leaves 31 of the 64 bytes, one short of a record; 64 is the end itself, with nothing
  // left.
  EXPECT_FALSE(decodeDotSplatRecord(buffer, 33, 1));
  EXPECT_FALSE(decodeDotSplatRecord(buffer, 64, 2));
  EXPECT_FALSE(decodeDotSplatRecord(buffer, 1000, 2));
  EXPECT_FALSE(decodeDotSplatRecord(buffer, -1, 0));
  // The largest offset would overflow a bounds test that added the record size to it.
  EXPECT_FALSE(decodeDotSplatRecord(buffer, INT64_MAX, 0));
  EXPECT_FALSE(decodeDotSplatRecord(std::span(buffer).first(31), 0, 0));
}

TEST(DotSplatRecord, ConvertedValues) {
  struct Case {
    std::array<std::uint8_t, 4> rotation;  // w, x, y, z
    std::array<float, 4> expected;         // x, y, z, w
  };
  const Case cases[] = {
      {{128, 128, 128, 128}, {0, 0, 0, 1}},  // zero vector: identity
      {{255, 128, 128, 128}, {0, 0, 0, 1}},  // w alone
      {{128, 255, 128, 128}, {1, 0, 0, 0}},  // half turn about x
      {{128, 128, 0, 128}, {0, -1, 0, 0}},
  };
  // A byte of 255 centres to 127 and a byte of 0 to -128, yet with one nonzero component the
  // length equals its magnitude, so they normalise to 1 and -1.
  for (const Case& c : cases) {
    DotSplatRecord r;
    r.rotation = c.rotation;
    const DotSplatValues v = dotSplatValues(r);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v.rotation[i], c.expected[i]);
  }
  DotSplatRecord red;
  red.color = {255, 0, 0, 255};
  // Negative and zero scales must come through unchanged, while the colour bytes are divided by
  // 255.
  red.scale = {-1, 0, 2};
  const DotSplatValues v = dotSplatValues(red);
  EXPECT_EQ(v.color, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(v.opacity, 1.0f);
  EXPECT_EQ(v.scale, (std::array<float, 3>{-1, 0, 2}));
  red.color[3] = 0;
  EXPECT_EQ(dotSplatValues(red).opacity, 0.0f);
}

}  // namespace
}  // namespace nimbrel
