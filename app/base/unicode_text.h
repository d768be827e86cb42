// Character properties and case of UTF-8 texts, all from ICU, so that every library asks one
// provider and the plain libraries need no Qt for character tables. Bytes that are not UTF-8 are
// taken one at a time as U+FFFD, the replacement character.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::base {

// Unicode general categories L (letters), M (marks) and N (numbers), of any script.
bool isLetterMarkOrNumber(char32_t scalar);

// The Unicode White_Space property (spaces, tabs, line and paragraph breaks, no-break spaces).
bool isWhiteSpace(char32_t scalar);

// General category Cc (C0 and C1 controls, DEL).
bool isControl(char32_t scalar);

// General category Cf: invisible characters that steer how text is shown (bidirectional
// overrides and isolates, zero-width spaces and joiners, the byte-order mark, the soft hyphen,
// tag characters).
bool isFormat(char32_t scalar);

// Whether the character draws something of its own: false for white space, control and format
// characters, the default-ignorable ones (variation selectors, the Hangul fillers), combining marks
// (which only change the character before them) and the blank Braille pattern, which every font
// draws empty. A text without such a character looks blank.
bool isVisible(char32_t scalar);

// Each character lower-cased on its own by the full Unicode mapping, without context rules
// (a final capital sigma stays the ordinary small sigma) and without a language.
std::string lowercased(std::string_view text);

// Negative, zero or positive as `left` orders before, with or after `right` when each character
// is case-folded on its own (simple folding: "ß" and "ss" stay different), in UTF-16 order (a
// character beyond U+FFFF sorts before U+E000 ... U+FFFF, as in Qt's and most platforms' orders).
int compareIgnoringCase(std::string_view left, std::string_view right);

}  // namespace nimbrel::base
