/*
 * Turns floats and names into text that a line-by-line reader can take back. Both text functions
 * go through one escaping helper that appends to the caller's buffer, so a quoted path and a bare
 * escaped text carry the same escapes and differ only in the surrounding quotes. No state is kept
 * between calls.
 */
#include "orvane/core/format.h"

#include <cmath>
#include <cstdio>

namespace orvane {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  // Six digits with sign, point and exponent, as in -1.17549e-38, take 12 characters, so the
  // buffer never truncates.
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return buffer;
}

namespace {

// Appends in place rather than concatenating temporaries: GCC 12 at -O3 reports a false overlap
// (-Wrestrict) for `"\"" + std::string&&`, and one buffer also saves the copies.
void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // A plain char may be signed: 0xc3 would then be negative, pass the test below 0x20 and be
    // written as a control escape.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

std::string escapeJsonText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  appendJsonEscaped(escaped, text);
  return escaped;
}

std::string quotePath(std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted.push_back('"');
  appendJsonEscaped(quoted, path);
  quoted.push_back('"');
  return quoted;
}

std::string quotePath(const std::filesystem::path& path) { return quotePath(std::string_view(path.native())); }

}  // namespace orvane
