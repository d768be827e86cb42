// The reader errors of the splat formats: each is an enumeration of cases whose user-facing
// description is the case's text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel {

class PLYError : public std::runtime_error {
 public:
  enum class Case { unsupportedFormat, invalidHeader, truncated };

  static PLYError unsupportedFormat(std::string text) { return {Case::unsupportedFormat, text}; }
  static PLYError invalidHeader(std::string text) { return {Case::invalidHeader, text}; }
  static PLYError truncated() { return {Case::truncated, "PLY: data truncated or corrupt"}; }

  static constexpr std::string_view domain = "PLY";
  Case errorCase() const { return case_; }
  std::string description() const { return what(); }

 private:
  PLYError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
  Case case_;
};

class SPZError : public std::runtime_error {
 public:
  enum class Case { invalidFormat, truncated };

  static SPZError invalidFormat(std::string text) { return {Case::invalidFormat, text}; }
  static SPZError truncated() { return {Case::truncated, "SPZ: data truncated or corrupt"}; }

  static constexpr std::string_view domain = "SPZ";
  Case errorCase() const { return case_; }
  std::string description() const { return what(); }

 private:
  SPZError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
  Case case_;
};

// The SOG reader's errors, shared with its zip reader. The description is "SOG: " + text or
// "SOG: unsupported " + text; `text()` is the carried text alone.
class SOGError : public std::runtime_error {
 public:
  enum class Case { invalidFormat, unsupported };

  static SOGError invalidFormat(std::string text) { return {Case::invalidFormat, text}; }
  static SOGError unsupported(std::string text) { return {Case::unsupported, text}; }

  static constexpr std::string_view domain = "SOG";
  Case errorCase() const { return case_; }
  const std::string& text() const { return text_; }
  std::string description() const { return what(); }

 private:
  SOGError(Case c, const std::string& text)
      : std::runtime_error((c == Case::invalidFormat ? "SOG: " : "SOG: unsupported ") + text),
        case_(c),
        text_(text) {}
  Case case_;
  std::string text_;
};

}  // namespace nimbrel
