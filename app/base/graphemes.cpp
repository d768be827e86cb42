/*
 * Counts and cuts UTF-8 text by converting it to UTF-16, listing the cluster boundaries and
 * slicing at one of them. A text of n clusters has n + 1 boundaries, so the count is the list's
 * size less one.
 */
#include "app/base/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/base/icu_strings.h"

namespace nimbrel::base {
namespace {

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
  // Callers subtract one from the size, which would wrap around on an empty list.
  if (boundaries.empty()) boundaries.push_back(0);
  return boundaries;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  return graphemeBoundaries(toUnicode(text)).size() - 1;
}

std::string firstGraphemes(std::string_view text, std::size_t count) {
  const auto unicode = toUnicode(text);
  const auto boundaries = graphemeBoundaries(unicode);
  // This also keeps the index below inside the list.
  if (boundaries.size() - 1 <= count) return std::string(text);
  return toUtf8(icu::UnicodeString(unicode, 0, boundaries[count]));
}

std::string lastGraphemes(std::string_view text, std::size_t count) {
  const auto unicode = toUnicode(text);
  const auto boundaries = graphemeBoundaries(unicode);
  if (boundaries.size() - 1 <= count) return std::string(text);
  // For "abc" and count 2 the boundaries are 0, 1, 2, 3: index 4 - 1 - 2 = 1, leaving "bc".
  return toUtf8(icu::UnicodeString(unicode, boundaries[boundaries.size() - 1 - count]));
}

}  // namespace nimbrel::base
