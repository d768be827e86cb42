/*
 * Pins the exact output text of the number and path formats with tables of inputs and expected
 * strings. Each row streams its expected text into the failure message, which tells which row
 * broke.
 */
#include "orvane/core/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

// The rows sit on both sides of the points where the format changes form: 0.0001 stays decimal but
// 1e-05 takes an exponent, and 1234567 is rounded to 1.23457e+06.
TEST(FormatFloat, GeneralSixDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.25f, "0.25"},     {1e-5f, "1e-05"},   {50.0f, "50"},
      {12.5f, "12.5"},     {99.0f, "99"},      {1.5e6f, "1.5e+06"},
      {0.0001f, "0.0001"}, {123456.0f, "123456"}, {1234567.0f, "1.23457e+06"},
      {-0.5f, "-0.5"},     {0.0f, "0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.value), c.text) << c.text;
}

// The row with a zero byte states its length of 7, because a view made from the literal alone
// would end after the first letter.
TEST(QuotePath, JsonStringEscapes) {
  const struct {
    std::string_view path;
    const char* quoted;
  } cases[] = {
      {"/data/garden", "\"/data/garden\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"x y", "\"x y\""},
      // A line break inside a name must not start a new output line.
      {"/d/a\nExported \"/evil.ply\"", "\"/d/a\\nExported \\\"/evil.ply\\\"\""},
      {"a\rb\tc", "\"a\\rb\\tc\""},
      {std::string_view("a\0b\x01\x1f\x08\x0c", 7), "\"a\\u0000b\\u0001\\u001f\\u0008\\u000c\""},
      // Bytes from 0x7f up are not control characters of JSON and pass unchanged.
      {"caf\xc3\xa9\x7f", "\"caf\xc3\xa9\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotePath(c.path), c.quoted) << c.quoted;
  // Covers the overload for filesystem paths, which must give the same text as the one for views.
  EXPECT_EQ(quotePath(std::filesystem::path("x\"y")), "\"x\\\"y\"");
}

TEST(EscapeJsonText, SameEscapesWithoutQuotes) {
  EXPECT_EQ(escapeJsonText("frame_0001.png"), "frame_0001.png");
  EXPECT_EQ(escapeJsonText("a\nb\"c"), "a\\nb\\\"c");
  EXPECT_EQ(escapeJsonText(""), "");
}

}  // namespace
}  // namespace orvane
