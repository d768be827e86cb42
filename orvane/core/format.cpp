#include "orvane/core/format.h"

#include <cmath>
#include <cstdio>

namespace orvane {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return buffer;
}

std::string escapeJsonText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (byte < 0x20) {
          escaped += "\\u00";
          escaped.push_back(kHex[byte >> 4]);
          escaped.push_back(kHex[byte & 0xF]);
        } else {
          escaped.push_back(c);
        }
    }
  }
  return escaped;
}

std::string quotePath(std::string_view path) { return "\"" + escapeJsonText(path) + "\""; }

std::string quotePath(const std::filesystem::path& path) { return quotePath(std::string_view(path.native())); }

}  // namespace orvane
