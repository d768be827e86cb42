/*
 * Checks byteSizeText against a table of counts on both sides of 1024 and up to the largest 64-bit
 * value.
 */
#include "app/formats/byte_size_text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(ByteSizeText, ExactBelowAKibibyteThenThreeDigitsOfTheLargestUnit) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {5001, "4.88 KiB"},
      {3 * MiB / 2, "1.5 MiB"},
      {20 * MiB + MiB / 2, "20.5 MiB"},
      {512 * MiB, "512 MiB"},
      {GiB, "1 GiB"},
      {2'147'000'032, "2 GiB"},
      {1'207'959'552 + MiB, "1.13 GiB"},
      {~std::uint64_t{0}, "16 EiB"},
  };
  // 2'147'000'032 bytes are about 1.9996 GiB, which two decimals round to 2.00 and the trimming
  // shortens to 2.
  for (const auto& c : cases) EXPECT_EQ(byteSizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace nimbrel
