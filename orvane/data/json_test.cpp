/*
 * Pins down the reader's behaviour case by case: exact error messages with offsets, the number
 * forms it accepts, string decoding, duplicate keys and lookups. Most checks are tables run
 * through parse(), with the input printed on failure to identify the row. Error rows go through
 * errorOf, which turns an exception into text that can be compared.
 */
#include "orvane/data/json.h"

#include <gtest/gtest.h>

namespace orvane::json {
namespace {

// Returns an empty string when the parse succeeds, so input that is wrongly accepted shows up as a
// mismatch against the expected message.
std::string errorOf(std::string_view text) {
  try {
    parse(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The offsets follow from where the parser's cursor stands when it gives up, so reordering a check
// and an advance in the parser breaks rows here even if the same input is still refused.
TEST(JsonParse, SyntaxErrorsCarryTheirOffsets) {
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte that would otherwise
    // end the text early.
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expected JSON value at byte 0"},
      {"   ", "Expected JSON value at byte 3"},
      {"[1,]", "Expected JSON value at byte 3"},
      {"{\"a\":1,}", "Expected '\"' at byte 7"},
      {"{\"a\" 1}", "Expected ':' at byte 5"},
      {"[1 2]", "Expected ',' at byte 3"},
      {"[1", "Expected ',' at byte 2"},
      {"truex", "Unexpected trailing content at byte 4"},
      {"1 2", "Unexpected trailing content at byte 2"},
      {".5", "Expected JSON value at byte 0"},
      {"+1", "Expected JSON value at byte 0"},
      {"nul", "Expected JSON value at byte 0"},
      {"\"abc", "Unexpected EOF at byte 4"},
      {"\"ab\\", "Unexpected EOF at byte 4"},
      {"\"\\x\"", "Invalid string escape at byte 3"},
      {"\"\\u12\"", "Invalid unicode escape at byte 3"},
      {"\"\\u12g4\"", "Invalid unicode escape at byte 6"},
      // A surrogate stands only as the high half followed at once by the low half.
      {"\"\\udf33\"", "Unpaired surrogate in unicode escape at byte 7"},
      {"\"\\ud83c\"", "Unpaired surrogate in unicode escape at byte 7"},
      {"\"\\ud83cx\"", "Unpaired surrogate in unicode escape at byte 7"},
      {"\"\\ud83c\\u0041\"", "Unpaired surrogate in unicode escape at byte 13"},
      {"\"\\ud83c\\ud83c\"", "Unpaired surrogate in unicode escape at byte 13"},
      {"\"\\ud83c\\u12\"", "Invalid unicode escape at byte 9"},
      // Control characters inside strings must be escaped.
      {"\"a\x01\"", "Unescaped control character in string at byte 2"},
      {"{\"a\nb\":1}", "Unescaped control character in string at byte 3"},
      {"[\"\t\"]", "Unescaped control character in string at byte 2"},
      {std::string("\"\0\"", 3), "Unescaped control character in string at byte 1"},
      {"-", "Invalid JSON number at byte 0"},
      {"[1e999]", "JSON number out of range at byte 1"},
      {std::string(600, '[') + std::string(600, ']'), "JSON nesting deeper than 512 at byte 512"},
  };
  // The label is cut to 20 bytes to keep the 1200-byte nesting row from flooding the output.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), c.message) << c.text.substr(0, 20);
}

TEST(JsonParse, NumbersAndLiterals) {
  struct Case {
    const char* text;
    double value;
  };
  // Several of these are not valid standard JSON, such as leading zeros, a bare point or an empty
  // exponent, but the reader accepts them and these rows hold it to that. Exact comparison works
  // because both the parser and the compiler round to the nearest double.
  for (const Case& c : {Case{"007", 7}, Case{"1.", 1}, Case{"-.5", -0.5}, Case{"1e", 1}, Case{"2E+2", 200},
                        Case{"-0.25e-1", -0.025}, Case{"\v\f 3 \r\n", 3}}) {
    EXPECT_EQ(parse(c.text).number(), c.value) << c.text;
  }
  EXPECT_TRUE(parse("true").boolean());
  EXPECT_FALSE(parse("false").boolean());
  EXPECT_TRUE(parse("null").isNull());
  EXPECT_TRUE(parse("[true,null]").array()[1].isNull());
}

TEST(JsonParse, Strings) {
  // The raw literal hands the backslashes to the parser untouched; in the expected text the
  // compiler resolves them.
  EXPECT_EQ(parse(R"("a\"b\\c\/d\b\f\n\r\t")").string(), "a\"b\\c/d\b\f\n\r\t");
  // Escapes decode to UTF-8, a surrogate pair to the one character it stands for.
  struct Case {
    const char* text;
    std::string value;
  };
  // The row from 007f to ffff sits on the edges where UTF-8 grows from one byte to two and from
  // two to three. The pair dbff dfff gives 0x10FFFF, the highest code point.
  const Case cases[] = {
      {R"("\u0041")", "A"},
      {R"("caf\u00e9")", "caf\xc3\xa9"},
      {R"("\u20AC\u20ac")", "\xe2\x82\xac\xe2\x82\xac"},
      {R"("\u65e5\u672c")", "\xe6\x97\xa5\xe6\x9c\xac"},
      {R"("\ud83d\ude00.png")", "\xf0\x9f\x98\x80.png"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\u007f\u0080\u07ff\u0800\uffff")", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      // Raw bytes from 0x7f up pass through unchanged.
      {"\"caf\xc3\xa9\x7f\xff\"", "caf\xc3\xa9\x7f\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).string(), c.value) << c.text;
}

TEST(JsonParse, ObjectsKeepFirstKeyAndSortKeys) {
  const Value v = parse(R"( { "b" : [1, {"c": "d"}], "a": 1, "a": 2 } )");
  EXPECT_EQ(v.at("a").number(), 1);
  // "b" comes first in the text, but the map orders its keys, so iteration starts at "a".
  EXPECT_EQ(v.object().begin()->first, "a");
  EXPECT_EQ(v.at("b").array()[1].at("c").string(), "d");
  EXPECT_TRUE(parse("{}").object().empty());
  EXPECT_TRUE(parse("[ ]").array().empty());
}

TEST(JsonValue, AccessorsAndLookups) {
  const Value v = parse(R"({"w": 4, "fl_x": 2})");
  EXPECT_EQ(v.get("missing"), nullptr);
  // "h" is absent and "fl_x" is listed before "w", so the result is 2 although "w" comes first in
  // the document.
  EXPECT_EQ(optionalAny(v, {"h", "fl_x", "w"})->number(), 2);
  EXPECT_EQ(optionalAny(v, {"h"}), nullptr);
  const Value array = parse("[1]");
  const Value number = parse("5");
  EXPECT_EQ(array.get("w"), nullptr);
  EXPECT_EQ(number.get("w"), nullptr);
  // An array, a number and an object without the key must all give the same message, because at()
  // relies on get() returning null for each.
  for (const Value* holder : {&array, &number, &v}) {
    try {
      holder->at("q");
      // Reached only if at() returns instead of throwing, which the catch block alone would not
      // notice.
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "JSON key not found: q");
    }
  }
  EXPECT_THROW(v.at("w").string(), std::runtime_error);
  EXPECT_THROW(number.array(), std::runtime_error);
  EXPECT_THROW(parse("\"s\"").number(), std::runtime_error);
  // A deep but allowed document parses.
  EXPECT_NO_THROW(parse(std::string(512, '[') + std::string(512, ']')));
}

}  // namespace
}  // namespace orvane::json
