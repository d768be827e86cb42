/*
 * Formats integers by the rules of ICU's default locale, which is shared by the whole process, so
 * setting it affects later formatting.
 */
#include "app/base/number_text.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace nimbrel::base {

std::string groupedInteger(std::int64_t value) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
  // Without a formatter the caller still gets the number, as plain ungrouped digits.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  icu::UnicodeString text;
  format->format(static_cast<int64_t>(value), text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

void setDefaultNumberLocale(const std::string& localeName) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(localeName.c_str()), status);
}

}  // namespace nimbrel::base
