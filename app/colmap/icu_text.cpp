#include "app/colmap/icu_text.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <vector>

namespace nimbrel::colmap {
namespace {

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

// Offsets (UTF-16 units) of every grapheme boundary, 0 and the end included.
std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  iterator->setText(text);
  std::vector<int32_t> boundaries;
  for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    boundaries.push_back(at);
  }
  if (boundaries.empty()) boundaries.push_back(0);
  return boundaries;
}

}  // namespace

struct IcuRegex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

IcuRegex::IcuRegex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  compiled_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
  if (U_FAILURE(status)) throw std::invalid_argument("bad pattern: " + std::string(pattern));
}

IcuRegex::~IcuRegex() = default;
IcuRegex::IcuRegex(IcuRegex&&) noexcept = default;
IcuRegex& IcuRegex::operator=(IcuRegex&&) noexcept = default;

std::optional<std::string> IcuRegex::firstMatch(std::string_view text) const {
  const auto unicode = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(unicode, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  return toUtf8(matcher->group(status));
}

std::string IcuRegex::removeAll(std::string_view text) const {
  const auto unicode = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(unicode, status));
  if (U_FAILURE(status)) return std::string(text);
  const auto result = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return std::string(text);
  return toUtf8(result);
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
      value = (value << 6) | (at(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::size_t graphemeCount(std::string_view text) {
  return graphemeBoundaries(toUnicode(text)).size() - 1;
}

std::string firstGraphemes(std::string_view text, std::size_t count) {
  const auto unicode = toUnicode(text);
  const auto boundaries = graphemeBoundaries(unicode);
  if (boundaries.size() - 1 <= count) return std::string(text);
  return toUtf8(icu::UnicodeString(unicode, 0, boundaries[count]));
}

std::string lastGraphemes(std::string_view text, std::size_t count) {
  const auto unicode = toUnicode(text);
  const auto boundaries = graphemeBoundaries(unicode);
  if (boundaries.size() - 1 <= count) return std::string(text);
  return toUtf8(icu::UnicodeString(unicode, boundaries[boundaries.size() - 1 - count]));
}

}  // namespace nimbrel::colmap
