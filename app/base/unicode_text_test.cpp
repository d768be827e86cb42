/*
 * Checks the character properties, the lower-casing and the case-ignoring comparison of texts, and
 * the natural order of names that builds on such rules. The property tests pass single scalars;
 * the text tests pass UTF-8 bytes, often as hex escapes so that the exact encoding can be seen.
 * Tables are walked with EXPECT macros, so a wrong row is reported and the rows after it still
 * run. The tests share no state and need no order among themselves.
 */
#include "app/base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/natural_order.h"

namespace nimbrel::base {
namespace {

// The true rows cover each subcategory of the three groups (Lu, Ll, Lt, Lm, Lo; Mn, Mc, Me; Nd,
// Nl, No), so a mask that loses one fails with its name. The false rows take punctuation, symbols,
// spaces, controls, format characters, private use and unassigned code points.
TEST(UnicodeText, LettersMarksAndNumbersOfAnyScript) {
  struct Case {
    char32_t scalar;
    bool kept;
    const char* what;
  };
  const Case cases[] = {
      {U'a', true, "Latin small"},           {U'Z', true, "Latin capital"},
      {U'\u01C5', true, "titlecase Dz"},     {U'\u02B0', true, "modifier letter"},
      {U'\u6771', true, "CJK letter"},       {U'\u0301', true, "combining acute (Mn)"},
      {U'\u0903', true, "Devanagari visarga (Mc)"},
      {U'\u20DD', true, "enclosing circle (Me)"},
      {U'7', true, "ASCII digit"},           {U'\u0663', true, "Arabic-Indic 3 (Nd)"},
      {U'\u2167', true, "Roman numeral 8 (Nl)"},
      {U'\u00BD', true, "one half (No)"},    {U'_', false, "underscore (Pc)"},
      {U'-', false, "hyphen (Pd)"},          {U' ', false, "space"},
      {U'.', false, "full stop"},            {U'/', false, "solidus"},
      {U'\u00A0', false, "no-break space"},  {U'\U0001F600', false, "emoji (So)"},
      {U'$', false, "dollar (Sc)"},          {U'\u200B', false, "zero width space (Cf)"},
      {U'\u0000', false, "NUL"},             {U'\uE000', false, "private use"},
      {U'\u0378', false, "unassigned"},
  };
  for (const Case& c : cases) EXPECT_EQ(isLetterMarkOrNumber(c.scalar), c.kept) << c.what;
}

// The two properties overlap without one containing the other: tab to carriage return and U+0085
// have both, U+00A0 is white space alone, U+0000 is a control alone, and U+200B has neither
// although it is called a space.
TEST(UnicodeText, WhiteSpaceAndControls) {
  struct Case {
    char32_t scalar;
    bool space;
    bool control;
  };
  const Case cases[] = {
      {U'\t', true, true},       {U'\n', true, true},       {U'\r', true, true},
      {U'\v', true, true},       {U'\f', true, true},       {U' ', true, false},
      {U'\u0085', true, true},   {U'\u00A0', true, false},  {U'\u1680', true, false},
      {U'\u2000', true, false},  {U'\u200A', true, false},  {U'\u2028', true, false},
      {U'\u2029', true, false},  {U'\u202F', true, false},  {U'\u205F', true, false},
      {U'\u3000', true, false},  {U'\u0000', false, true},  {U'\u001F', false, true},
      {U'\u007F', false, true},  {U'\u0080', false, true},  {U'\u009F', false, true},
      {U'\u200B', false, false}, {U'\uFEFF', false, false}, {U'a', false, false},
      {U'\u00AD', false, false},  // soft hyphen is a format character, not a control
  };
  for (const Case& c : cases) {
    // The cast selects integer output, so a failure names the code point in hex, such as a0 for
    // U+00A0.
    EXPECT_EQ(isWhiteSpace(c.scalar), c.space) << std::hex << static_cast<std::uint32_t>(c.scalar);
    EXPECT_EQ(isControl(c.scalar), c.control) << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

TEST(UnicodeText, FormatCharacters) {
  const char32_t format[] = {
      U'\u00AD', U'\u061C', U'\u200B', U'\u200C', U'\u200D', U'\u200E', U'\u200F', U'\u202A',
      U'\u202E', U'\u2060', U'\u2064', U'\u2066', U'\u2069', U'\uFEFF', U'\U000E0001', U'\U000E0041',
  };
  for (const char32_t c : format) EXPECT_TRUE(isFormat(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Drawing nothing does not make a character a format character: line breaks are controls or
  // separators, and the joiner U+034F and the variation selector are marks.
  const char32_t other[] = {
      U'a', U' ', U'\u0000', U'\n', U'\u0085', U'\u2028', U'\u2029', U'\u00A0',
      U'\u034F',  // combining grapheme joiner (Mn)
      U'\uFE0F',  // variation selector (Mn)
      U'\uE000', U'\U0001F600',
  };
  for (const char32_t c : other) EXPECT_FALSE(isFormat(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(UnicodeText, CharactersThatDrawNothingOfTheirOwn) {
  // The Hangul fillers are letters by category, so the category mask in isVisible lets them
  // through and the default-ignorable property has to stop them. U+2800 is a symbol without that
  // property, which is why isVisible compares against it directly.
  const std::pair<char32_t, const char*> blank[] = {
      {U' ', "space"},
      {U'\u3000', "ideographic space"},
      {U'\n', "line feed"},
      {U'\u0001', "control"},
      {U'\u200B', "zero width space"},
      {U'\u202E', "right-to-left override"},
      {U'\uFEFF', "byte-order mark"},
      {U'\u3164', "Hangul filler"},
      {U'\u115F', "Hangul choseong filler"},
      {U'\u1160', "Hangul jungseong filler"},
      {U'\uFFA0', "halfwidth Hangul filler"},
      {U'\u2800', "blank Braille pattern"},
      {U'\u0301', "combining acute accent"},
      {U'\u20DD', "combining enclosing circle"},
      {U'\u034F', "combining grapheme joiner"},
      {U'\uFE0F', "variation selector 16"},
      {U'\U000E0100', "variation selector 17"},
  };
  for (const auto& [c, what] : blank) EXPECT_FALSE(isVisible(c)) << what;
  // U+1100 and U+2801 are close neighbours of blank characters above, so leaving out a whole block
  // instead of single characters would fail here. Private use counts as visible because no
  // exclusion covers it.
  const std::pair<char32_t, const char*> visible[] = {
      {U'a', "letter"},
      {U'7', "digit"},
      {U'.', "full stop"},
      {U'\u1100', "Hangul choseong kiyeok"},
      {U'\uAC00', "Hangul syllable"},
      {U'\u2801', "Braille dot 1"},
      {U'\u0915', "Devanagari ka"},
      {U'\U0001F600', "emoji"},
      {U'\uE000', "private use"},
  };
  for (const auto& [c, what] : visible) EXPECT_TRUE(isVisible(c)) << what;
}

TEST(UnicodeText, LowerCaseCharacterByCharacter) {
  // The result can be longer than the input: U+0130 takes two bytes and becomes three. The Deseret
  // row goes through ICU as a surrogate pair. The literals around the bad byte are split because a
  // hex escape takes all hex digits that follow, so "\xFFB" would read the B as part of the
  // number.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"JPG", "jpg"},
      {"HeIc", "heic"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},             // ÉTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},  // ΣΟΣ: no final sigma rule
      {"\xC4\xB0", "i\xCC\x87"},                               // İ: i and a combining dot
      {"\xD0\x96", "\xD0\xB6"},                                // Cyrillic Zhe
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                // Deseret long I (outside the BMP)
      {"ß", "ß"},
      {"1_2-3.", "1_2-3."},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                      // a bad byte becomes U+FFFD
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lowercased(text), lower) << text;
}

TEST(UnicodeText, CaseIgnoringComparisonFoldsEachCharacter) {
  struct Case {
    const char* left;
    const char* right;
    int order;
  };
  // For the UTF-16 rows, U+FFFF gets the key 0xFFFF + 0x110000 = 0x11FFFF, above 0x10000, while
  // U+D7FF keeps its value and stays below. ß folds to itself, 0xDF, and so sorts after "s", 0x73.
  // "ab" comes before "abc" because the text that ends first is the smaller.
  const Case cases[] = {
      {"abc", "ABC", 0},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},  // Été, éTÉ
      {"\xCF\x82", "\xCE\xA3", 0},                    // final sigma folds to sigma
      {"a", "B", -1},
      {"b", "A", 1},
      {"ab", "abc", -1},
      {"", "", 0},
      {"", "a", -1},
      {"\xC3\x9F", "ss", 1},                          // ß stays apart from ss (simple folding)
      {"\xEF\xBF\xBF", "\xF0\x90\x80\x80", 1},        // UTF-16 order: U+FFFF after U+10000
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", -1},       // U+D7FF before U+10000
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x81", -1},  // within the supplementary planes
      {"Z", "_", 1},                                  // folded "z" comes after "_", unlike "Z"
  };
  for (const Case& c : cases) {
    const int order = compareIgnoringCase(c.left, c.right);
    // The function promises a sign and no particular size, so the result is reduced to -1, 0 or 1
    // first: for 5 this gives 1 - 0 = 1.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.left << " vs " << c.right;
  }
}

TEST(NaturalOrder, NumbersAsNumbersCaseIgnoredBytesBreakTies) {
  std::vector<std::string> names = {"IMG_10.jpg", "img_2.jpg", "IMG_2.jpg", "a.png", "a.jpg",
                                    "IMG_002.jpg", "b1", "B01", "z", "10", "9"};
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return naturalNameLess(a, b); });
  // IMG_10 follows the names with 2 because 10 > 2 as numbers. IMG_002, IMG_2 and img_2 are equal
  // in folded letters and number, so bytes decide: "0" is below "2", and "I" (0x49) below "i"
  // (0x69). B01 precedes b1 for the same reason.
  EXPECT_EQ(names, (std::vector<std::string>{"9", "10", "a.jpg", "a.png", "B01", "b1", "IMG_002.jpg",
                                             "IMG_2.jpg", "img_2.jpg", "IMG_10.jpg", "z"}));
  // std::sort needs a strict order, in which no name is less than itself.
  EXPECT_FALSE(naturalNameLess("same", "same"));
  EXPECT_TRUE(naturalNameLess("\xC3\x89t\xC3\xA9 2", "\xC3\xA9t\xC3\xA9 10"));  // Été 2, été 10
  EXPECT_TRUE(naturalNameLess("frame 0099", "frame 100"));
  EXPECT_TRUE(naturalNameLess("", "0"));
  EXPECT_TRUE(naturalNameLess("00", "000"));  // equal numbers: the bytes decide
}

}  // namespace
}  // namespace nimbrel::base
