/*
 * Checks the number, path and message formats against literal expected text, and the parsers
 * against both the formatters' output and hand-written input. Most tests walk a small table and
 * stream the case's text on failure, so a broken row can be told apart. The message tests at the
 * end look at the size and the edges of a cut text.
 */
#include "orvane/protocol/format.h"

#include <gtest/gtest.h>

#include <cmath>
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

// The row with a zero byte passes its length, 7, because a string_view made from the bare literal
// would end at that byte.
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
  EXPECT_EQ(quotePath(std::filesystem::path("x\"y")), "\"x\\\"y\"");
}

TEST(EscapeJsonText, SameEscapesWithoutQuotes) {
  EXPECT_EQ(escapeJsonText("frame_0001.png"), "frame_0001.png");
  EXPECT_EQ(escapeJsonText("a\nb\"c"), "a\\nb\\\"c");
  EXPECT_EQ(escapeJsonText(""), "");
}

TEST(ParseFloat, ReadsFormatFloatBack) {
  // Each value survives six significant digits, so exact equality is fair. 1e-45f is the smallest
  // subnormal: it prints as 1.4013e-45, which rounds back to the same float.
  const float values[] = {0.25f, 1e-5f, -1.5f, 123456.0f, 1.5e6f, 3.40282e+38f, -1.17549e-38f, 1e-45f,
                          0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (float value : values) {
    const std::optional<float> back = parseFloat(formatFloat(value));
    ASSERT_TRUE(back.has_value()) << formatFloat(value);
    EXPECT_EQ(*back, value) << formatFloat(value);
  }
  // NaN is not equal to itself, so it can't go in the table above.
  EXPECT_TRUE(std::isnan(parseFloat("nan").value()));
  for (const char* text : {"", " 1", "1 ", "+1", "1,5", "0x", "1e", "one"}) {
    EXPECT_FALSE(parseFloat(text).has_value()) << text;
  }
}

TEST(UnescapeJsonText, InverseOfEscapesAndJsonForms) {
  const std::string raw("a\"b\\c\nd\re\tf\x01\x1f caf\xc3\xa9", 20);
  EXPECT_EQ(unescapeJsonText(escapeJsonText(raw)), raw);
  const struct {
    const char* escaped;
    const char* text;
  } cases[] = {
      {"\\/\\b\\f", "/\b\f"},
      {"\\u00e9\\u20AC", "\xc3\xa9\xe2\x82\xac"},
      {"\\ud83c\\udf33", "\xf0\x9f\x8c\xb3"},  // a surrogate pair is one code point
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeJsonText(c.escaped), c.text) << c.escaped;
  for (const char* bad : {"\\", "\\x", "\\u12", "\\u12g4", "\\ud83c", "\\ud83cx", "\\udf33", "a\"b", "a\nb"}) {
    EXPECT_FALSE(unescapeJsonText(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(MessageText, ShortTextsPassControlBytesEscaped) {
  EXPECT_EQ(messageText("images/a.png"), "images/a.png");
  EXPECT_EQ(messageText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(messageText(std::string_view("a\nb\x1b[2J\x7f", 8)), "a\\x0ab\\x1b[2J\\x7f");
}

TEST(MessageText, LongTextsKeepTheirStartAndEnd) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string path = "/data/" + std::string(50'000'000, 'x') + "/frame.png";
  const std::string shown = messageText(path);
  // The limit covers the kept text only, so the ellipsis is allowed on top.
  EXPECT_LE(shown.size(), kMessageTextLimit + ellipsis.size());
  EXPECT_EQ(shown.rfind("/data/xxx", 0), 0u);
  EXPECT_EQ(shown.substr(shown.size() - 10), "/frame.png");
  EXPECT_NE(shown.find(ellipsis), std::string::npos);
  // A cut never splits a UTF-8 character or an escape.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
  const std::string cut = messageText(accents);
  // Here 180 bytes of head and 60 of tail are both even, and the ellipsis makes the total 243. A
  // split character would upset the parity.
  EXPECT_EQ(cut.size() % 2, 1u);  // whole two-byte characters around the three-byte ellipsis
  const std::string controls(1000, '\x01');
  const std::string escaped = messageText(controls);
  // Each \x01 prints as four characters, so a length that isn't a multiple of four would mean a
  // split escape.
  EXPECT_EQ(escaped.substr(0, escaped.find(ellipsis)).size() % 4, 0u);
  EXPECT_EQ(escaped.substr(escaped.find(ellipsis) + 3).size() % 4, 0u);
}

TEST(BoundedMessage, CutsEachLongLineKeepsTheLineBreaks) {
  EXPECT_EQ(boundedMessage("Missing dataset path.\n\nUsage:\n  orvane PATH"), "Missing dataset path.\n\nUsage:\n  orvane PATH");
  const std::string message = "Source does not exist: " + std::string(100'000, 'p') + "\nsecond line";
  const std::string bounded = boundedMessage(message);
  // The first line shrinks to 768 + 3 + 256 = 1027 bytes, and the uncut second line with its line
  // feed adds 12.
  EXPECT_LT(bounded.size(), 1100u);
  EXPECT_EQ(bounded.substr(bounded.size() - 12), "\nsecond line");
}

}  // namespace
}  // namespace orvane
