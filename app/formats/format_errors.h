// The reader errors of the splat formats: each is an enumeration of cases whose user-facing
// description, what(), is the case's text, with control characters from the file escaped.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "app/splat/printable_text.h"

namespace nimbrel {

class PLYError : public std::runtime_error {
 public:
  enum class Kind { unsupportedFormat, invalidHeader, truncated };

  static PLYError unsupportedFormat(std::string text) { return {Kind::unsupportedFormat, text}; }
  static PLYError invalidHeader(std::string text) { return {Kind::invalidHeader, text}; }
  static PLYError truncated() { return {Kind::truncated, "PLY: data truncated or corrupt"}; }

  static constexpr std::string_view domain = "PLY";
  Kind kind() const { return kind_; }

 private:
  PLYError(Kind c, const std::string& text)
      : std::runtime_error(splat::errorText(text)), kind_(c) {}
  Kind kind_;
};

class SPZError : public std::runtime_error {
 public:
  enum class Kind { invalidFormat, truncated };

  static SPZError invalidFormat(std::string text) { return {Kind::invalidFormat, text}; }
  static SPZError truncated() { return {Kind::truncated, "SPZ: data truncated or corrupt"}; }

  static constexpr std::string_view domain = "SPZ";
  Kind kind() const { return kind_; }

 private:
  SPZError(Kind c, const std::string& text)
      : std::runtime_error(splat::errorText(text)), kind_(c) {}
  Kind kind_;
};

// The SOG reader's errors, shared with its zip reader. The description is "SOG: " + text or
// "SOG: unsupported " + text; `text()` is the carried text alone.
class SOGError : public std::runtime_error {
 public:
  enum class Kind { invalidFormat, unsupported };

  static SOGError invalidFormat(std::string text) { return {Kind::invalidFormat, text}; }
  static SOGError unsupported(std::string text) { return {Kind::unsupported, text}; }

  static constexpr std::string_view domain = "SOG";
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  SOGError(Kind c, const std::string& text)
      : std::runtime_error((c == Kind::invalidFormat ? "SOG: " : "SOG: unsupported ") +
                           splat::errorText(text)),
        kind_(c),
        text_(text) {}
  Kind kind_;
  std::string text_;
};

}  // namespace nimbrel
