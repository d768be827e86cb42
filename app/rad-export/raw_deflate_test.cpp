/*
 * Checks raw compression by inflating its output with the RAD reader's own routine, and checks the
 * failure texts.
 */
#include "app/rad-export/raw_deflate.h"

#include <gtest/gtest.h>

#include <random>

#include "app/rad/rad_property_decoding.h"

namespace nimbrel {
namespace {

TEST(RawDeflate, EmptyInputGivesNoStream) {
  const RawDeflateResult result = rawDeflate({}, 1);
  EXPECT_EQ(result.status, RawDeflateStatus::ok);
  EXPECT_TRUE(result.bytes.empty());
}

TEST(RawDeflate, OutputInflatesBackWithRawInflate) {
  std::mt19937 rng(11);
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    std::vector<std::uint8_t> input(size);
    // Every seventh byte is random and the rest follow a counter, so the input is partly
    // compressible; the fixed seed makes each run the same.
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : i);
    const RawDeflateResult result = rawDeflate(input, 1);
    ASSERT_EQ(result.status, RawDeflateStatus::ok);
    // No zlib header: a zlib stream would begin 0x78.
    ASSERT_FALSE(result.bytes.empty());
    EXPECT_EQ(inflateRADPayload(result.bytes, static_cast<std::int64_t>(size)), input) << size;
  }
}

TEST(RawDeflate, FailuresMapToTheWritersTexts) {
  // zlib accepts levels from -1 to 9, so 42 is refused at initialization with Z_STREAM_ERROR,
  // which is -2.
  const RawDeflateResult badLevel = rawDeflate(std::vector<std::uint8_t>{1, 2, 3}, 42);
  EXPECT_EQ(badLevel.status, RawDeflateStatus::initFailed);
  EXPECT_EQ(rawDeflateFailureText(badLevel), "deflateInit2 failed with status -2");
  // Filled in by hand, so the second text is tested without having to make deflate itself fail.
  RawDeflateResult failed;
  failed.status = RawDeflateStatus::deflateFailed;
  failed.zlibStatus = -5;
  EXPECT_EQ(rawDeflateFailureText(failed), "deflate failed with status -5");
  EXPECT_EQ(rawDeflateFailureText(RawDeflateResult{}), "");
}

}  // namespace
}  // namespace nimbrel
