// Regular expressions in ICU syntax for the COLMAP runner's output patterns (they use lookbehind,
// which std::regex lacks). All texts are UTF-8.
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

}  // namespace nimbrel::colmap
