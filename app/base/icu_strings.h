// UTF-8 in and out of ICU's strings, for the libraries that call ICU (base, the COLMAP runner's
// patterns). Callers link ICU themselves.
#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace nimbrel::base {

inline icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace nimbrel::base
