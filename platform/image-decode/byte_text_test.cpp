/*
 * Checks readableBytes against a table of counts and their exact texts, from plain bytes through
 * each rounding edge to the saturated maximum.
 */
#include "platform/image-decode/byte_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace imagedecode {
namespace {

TEST(ReadableBytes, CountsReadAsAPersonReadsThem) {
  // 1'084'479'242 is 1 GiB and 10'737'418 bytes, just under a hundredth: it rounds to 101
  // hundredths, and the zero tenth must stay.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1 MiB"},  // rounds up into the next unit
      {536'870'912, "512 MiB"},
      {1'000'000'000, "953.67 MiB"},
      {std::uint64_t{1} << 30, "1 GiB"},
      {1'600'000'000, "1.49 GiB"},
      {1'610'612'736, "1.5 GiB"},
      {1'084'479'242, "1.01 GiB"},
      {std::uint64_t{1} << 63, "8 EiB"},
      {std::numeric_limits<std::uint64_t>::max(), "more than 16 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(readableBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace imagedecode
