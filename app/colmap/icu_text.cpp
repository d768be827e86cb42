/*
 * Wraps ICU's pattern and matcher so that callers handle only UTF-8 strings. The constructor
 * compiles the pattern once; each search then converts its text to UTF-16, runs a matcher of its
 * own and converts the result back.
 */
#include "app/colmap/icu_text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "app/base/icu_strings.h"

namespace nimbrel::colmap {

using base::toUnicode;
using base::toUtf8;

struct IcuRegex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

IcuRegex::IcuRegex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  compiled_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
  if (U_FAILURE(status)) throw std::invalid_argument("bad pattern: " + std::string(pattern));
}

// Defaulted here, where Compiled is a complete type, because std::unique_ptr needs that to delete
// it.
IcuRegex::~IcuRegex() = default;
IcuRegex::IcuRegex(IcuRegex&&) noexcept = default;
IcuRegex& IcuRegex::operator=(IcuRegex&&) noexcept = default;

std::optional<std::string> IcuRegex::firstMatch(std::string_view text) const {
  const auto unicode = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the string it is given without copying it, so `unicode` has to outlive
  // it.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(unicode, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  return toUtf8(matcher->group(status));
}

std::string IcuRegex::removeAll(std::string_view text) const {
  const auto unicode = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(unicode, status));
  // An ICU failure gives the text back unchanged, not an empty string.
  if (U_FAILURE(status)) return std::string(text);
  const auto result = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return std::string(text);
  return toUtf8(result);
}

}  // namespace nimbrel::colmap
