// The text operations the COLMAP runner needs beyond the standard library, on ICU: regular
// expressions in ICU syntax (the patterns use lookbehind, which std::regex lacks) and
// user-perceived characters (extended grapheme clusters) for shortening texts. All texts are
// UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::colmap {

class IcuRegex {
 public:
  // Throws std::invalid_argument for a pattern ICU rejects (a programming error).
  explicit IcuRegex(std::string_view pattern);
  ~IcuRegex();
  IcuRegex(IcuRegex&&) noexcept;
  IcuRegex& operator=(IcuRegex&&) noexcept;

  // The text of the first match, if any.
  std::optional<std::string> firstMatch(std::string_view text) const;
  // The text with every match removed.
  std::string removeAll(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view text);
// The first / last `count` extended grapheme clusters (the whole text when it has fewer).
std::string firstGraphemes(std::string_view text, std::size_t count);
std::string lastGraphemes(std::string_view text, std::size_t count);

}  // namespace nimbrel::colmap
