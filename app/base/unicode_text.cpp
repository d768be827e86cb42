#include "app/base/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

#include "app/base/utf8.h"

namespace nimbrel::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The scalar at `at`, or U+FFFD for one byte that starts no valid sequence.
Utf8Scalar scalarAt(std::string_view text, std::size_t at) {
  return decodeUtf8Scalar(text, at).value_or(Utf8Scalar{kReplacement, 1});
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Where a character sorts when texts are compared by their UTF-16 units, as the app's other
// orders of names do: characters beyond U+FFFF (surrogate pairs) come before U+E000 ... U+FFFF.
std::uint32_t utf16OrderKey(UChar32 c) {
  return c >= 0xE000 && c <= 0xFFFF ? static_cast<std::uint32_t>(c) + 0x110000
                                    : static_cast<std::uint32_t>(c);
}

}  // namespace

bool isLetterMarkOrNumber(char32_t scalar) {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

bool isControl(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_CONTROL_CHAR; }

bool isFormat(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR; }

bool isVisible(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  if (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  if ((U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_CC_MASK | U_GC_CF_MASK)) != 0) return false;
  return c != 0x2800;
}

std::string lowercased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar scalar = scalarAt(text, at);
    at += scalar.length;
    // One character at a time, so ICU sees no neighbours and applies no context rule; a
    // character may still become several (U+0130 is "i" and a combining dot).
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(scalar.value));
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lower, 8, source, sourceLength, "", &status);
    if (U_FAILURE(status)) {
      appendUtf8(out, scalar.value);
      continue;
    }
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U16_NEXT_UNSAFE(lower, i, c);
      appendUtf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

int compareIgnoringCase(std::string_view left, std::string_view right) {
  std::size_t l = 0, r = 0;
  while (l < left.size() && r < right.size()) {
    const Utf8Scalar a = scalarAt(left, l), b = scalarAt(right, r);
    const auto fa = utf16OrderKey(u_foldCase(static_cast<UChar32>(a.value), U_FOLD_CASE_DEFAULT));
    const auto fb = utf16OrderKey(u_foldCase(static_cast<UChar32>(b.value), U_FOLD_CASE_DEFAULT));
    if (fa != fb) return fa < fb ? -1 : 1;
    l += a.length;
    r += b.length;
  }
  if (l < left.size()) return 1;
  if (r < right.size()) return -1;
  return 0;
}

}  // namespace nimbrel::base
