/*
 * Checks the decoder, both validity overloads and the two cut functions against byte sequences
 * written out by hand. One table covers the first scalar and the validity of the whole text
 * together, since a text can start well and still be invalid. The other tests cover reading near
 * the end of a view and moving a cut off the middle of a character. decodeUtf8Lossy is not
 * exercised here.
 */
#include "app/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::base {
namespace {

TEST(Utf8, DecodesEachLengthAndRefusesEveryMalformedForm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Utf8Scalar> first;  // the scalar at offset 0
    bool valid;                       // the whole text
  };
  // The boundary cases come in pairs around each limit: D7FF and E000 pass while the surrogates
  // between them fail, and F4 8F BF BF passes while F4 90 80 80 is one past the largest scalar.
  // The NUL case gives its length, as a string made from the bare literal would end before the
  // first byte.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, true},
      {"ascii", "a", Utf8Scalar{'a', 1}, true},
      {"nul is a scalar", std::string("\0x", 2), Utf8Scalar{0, 1}, true},
      {"two bytes", "\xC3\xA9", Utf8Scalar{0xE9, 2}, true},
      {"smallest two", "\xC2\x80", Utf8Scalar{0x80, 2}, true},
      {"three bytes", "\xE2\x82\xAC", Utf8Scalar{0x20AC, 3}, true},
      {"last before surrogates", "\xED\x9F\xBF", Utf8Scalar{0xD7FF, 3}, true},
      {"first after surrogates", "\xEE\x80\x80", Utf8Scalar{0xE000, 3}, true},
      {"four bytes", "\xF0\x9F\x98\x80", Utf8Scalar{0x1F600, 4}, true},
      {"largest", "\xF4\x8F\xBF\xBF", Utf8Scalar{0x10FFFF, 4}, true},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", Utf8Scalar{'a', 1}, true},
      {"lone continuation", "\x80", std::nullopt, false},
      {"0xFF", "\xFF", std::nullopt, false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt, false},
      {"overlong slash", "\xC0\xAF", std::nullopt, false},
      {"overlong C1", "\xC1\xBF", std::nullopt, false},
      {"overlong three", "\xE0\x80\xAF", std::nullopt, false},
      {"overlong four", "\xF0\x80\x80\xAF", std::nullopt, false},
      {"surrogate low end", "\xED\xA0\x80", std::nullopt, false},
      {"surrogate high end", "\xED\xBF\xBF", std::nullopt, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, false},
      {"F5 lead", "\xF5\x80\x80\x80", std::nullopt, false},
      {"cut two", "\xC3", std::nullopt, false},
      {"cut three", "\xE2\x82", std::nullopt, false},
      {"cut four", "\xF0\x9F\x98", std::nullopt, false},
      {"bad continuation", "\xE2\x28\xA1", std::nullopt, false},
      {"good then cut", "ok\xE2\x82", Utf8Scalar{'o', 1}, false},
      {"good then bad", "ok\xFF", Utf8Scalar{'o', 1}, false},
  };
  for (const Case& c : cases) {
    // The decoder reads the byte at its offset before any check, so the empty text goes only to
    // isValidUtf8.
    if (!c.bytes.empty()) {
      EXPECT_EQ(decodeUtf8Scalar(c.bytes, 0), c.first) << c.name;
    }
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(isValidUtf8(bytes), c.valid) << c.name;
  }
}

TEST(Utf8, DecodingAtAnOffsetNeverReadsPastTheText) {
  // The view ends inside a sequence whose bytes do continue in memory: the cut is what counts.
  const std::string text = "x\xE2\x82\xAC";
  EXPECT_EQ(decodeUtf8Scalar(text, 1), (Utf8Scalar{0x20AC, 3}));
  // The view keeps x E2 82; AC still follows in memory, so a decoder that ignored the view's size
  // would wrongly succeed.
  EXPECT_EQ(decodeUtf8Scalar(std::string_view(text).substr(0, 3), 1), std::nullopt);
  EXPECT_FALSE(isValidUtf8(std::string_view(text).substr(0, 3)));
}

// A cut moves to the start of the character it falls in: back for a kept head, forward for a
// kept tail, never further than a character's tail, so bytes that are not UTF-8 cut nearby.
TEST(Utf8, ACutMovesToTheStartOfTheCharacterItFallsIn) {
  // Characters start at 0, 1, 3, 4, 7 and 8, and the text ends at 12. The literal is split before
  // b and c because a hex escape would otherwise take them as further digits.
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80";  // a é b € c 😀
  const struct {
    std::size_t at, before, after;
  } cases[] = {
      {0, 0, 0}, {1, 1, 1}, {2, 1, 3},                                   // é
      {3, 3, 3}, {4, 4, 4}, {5, 4, 7}, {6, 4, 7},                        // €
      {8, 8, 8}, {9, 8, 12}, {10, 8, 12}, {11, 8, 12}, {12, 12, 12},     // 😀
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterCutBefore(text, c.at), c.before) << c.at;
    EXPECT_EQ(characterCutAfter(text, c.at), c.after) << c.at;
  }
  // With continuation bytes only, the limit of three steps decides: 5 goes back to 2, and 1 goes
  // forward to 4.
  const std::string stray(6, '\x80');
  EXPECT_EQ(characterCutBefore(stray, 5), 2u);
  EXPECT_EQ(characterCutAfter(stray, 1), 4u);
}

}  // namespace
}  // namespace nimbrel::base
