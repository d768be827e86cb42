#include "orvane/core/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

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

TEST(QuotePath, EscapesQuoteAndBackslash) {
  EXPECT_EQ(quotePath(std::string_view("/data/garden")), "\"/data/garden\"");
  EXPECT_EQ(quotePath(std::string_view("/a\"b\\c")), "\"/a\\\"b\\\\c\"");
  EXPECT_EQ(quotePath(std::filesystem::path("x y")), "\"x y\"");
}

}  // namespace
}  // namespace orvane
