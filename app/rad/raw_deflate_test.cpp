/*
 * Checks the two directions of raw deflate mainly against each other: data is compressed, inflated
 * back and compared, with the expected size varied below, at and above the real one. Damaged
 * streams and failure texts are checked against exact codes and messages.
 */
#include "app/rad/raw_deflate.h"

#include <gtest/gtest.h>

#include <random>

#include "app/rad/rad_test_expect.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RawDeflate, EmptyInputGivesNoStream) {
  const RawDeflateResult result = rawDeflate({}, 1);
  EXPECT_EQ(result.status, RawDeflateStatus::ok);
  EXPECT_TRUE(result.bytes.empty());
}

TEST(RawDeflate, OutputInflatesBackWithRawInflate) {
  std::mt19937 rng(11);
  // 300000 bytes take at least five output steps of 65536, so the largest size exercises the loop;
  // the random byte at each seventh position keeps the input from being purely periodic.
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    std::vector<std::uint8_t> input(size);
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i);
    const RawDeflateResult result = rawDeflate(input, 1);
    ASSERT_EQ(result.status, RawDeflateStatus::ok);
    // No zlib header: a zlib stream would begin 0x78.
    ASSERT_FALSE(result.bytes.empty());
    EXPECT_EQ(inflateRADPayload(result.bytes, static_cast<std::int64_t>(size)), input) << size;
  }
}

TEST(RawDeflate, FailuresMapToTheWritersTexts) {
  // Level 42 is outside zlib's range, so deflateInit2 returns Z_STREAM_ERROR, which is -2.
  const RawDeflateResult badLevel = rawDeflate(std::vector<std::uint8_t>{1, 2, 3}, 42);
  EXPECT_EQ(badLevel.status, RawDeflateStatus::initFailed);
  EXPECT_EQ(rawDeflateFailureText(badLevel), "deflateInit2 failed with status -2");
  // Built by hand, since only the mapping from status to text is checked here.
  RawDeflateResult failed;
  failed.status = RawDeflateStatus::deflateFailed;
  failed.zlibStatus = -5;
  EXPECT_EQ(rawDeflateFailureText(failed), "deflate failed with status -5");
  EXPECT_EQ(rawDeflateFailureText(RawDeflateResult{}), "");
}

TEST(RawDeflate, InflateKeepsExactlyWhatIsExpected) {
  Bytes raw(200000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 31 / 7);
  const Bytes stored = rawDeflate(raw, 1).bytes;
  EXPECT_EQ(inflateRADPayload(stored, 200000), raw);
  // A longer result: the extra bytes are dropped, not kept.
  EXPECT_EQ(inflateRADPayload(stored, 10), Bytes(raw.begin(), raw.begin() + 10));
  EXPECT_TRUE(inflateRADPayload(stored, 0).empty());
  EXPECT_TRUE(inflateRADPayload({}, 0).empty());
  EXPECT_TRUE(inflateRADPayload({}, 50).empty());  // no stream, the decoder judges the size
  // One byte more than the stream holds is enough to fail, and the message gives the produced
  // total before the expected size.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(stored, 200001); }, 55,
                           "RAD: decompressed payload too small (200000 < 200001)"));
}

TEST(RawDeflate, CorruptStreamsFailEvenBeyondTheKeptBytes) {
  Bytes raw(100000, 7);
  for (std::size_t i = 0; i < raw.size(); i += 3) raw[i] = static_cast<std::uint8_t>(i);
  const Bytes stored = rawDeflate(raw, 1).bytes;
  // Half a stream is valid as far as it goes but has no end marker, so inflate runs out of input
  // and reports -5.
  const Bytes truncated(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(truncated, 100000); }, 54, "RAD: inflate failed (-5)"));
  // Even when the kept part is whole, the broken tail still fails the block.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(truncated, 10); }, 54, "RAD: inflate failed (-5)"));
  // The low three bits of 0xFF mark a final block of the reserved type 3, which inflate rejects at
  // once. Zero expected bytes do not skip that check, and the message is left open.
  EXPECT_TRUE(failsWithRAD([&] { inflateRADPayload(Bytes{0xFF, 0xFF, 0xFF}, 0); }, 54));
}

}  // namespace
}  // namespace nimbrel
