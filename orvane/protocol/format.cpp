#include "orvane/protocol/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace orvane {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return buffer;
}

namespace {

// Appends in place rather than concatenating temporaries: GCC 12 at -O3 reports a false overlap
// (-Wrestrict) for `"\"" + std::string&&`, and one buffer also saves the copies.
void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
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

std::optional<float> parseFloat(std::string_view text) {
  // from_chars is locale-free; it takes "inf" and "nan" but, unlike strtof, no blanks or '+'.
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

std::optional<uint32_t> hexUnit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t unit = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return unit;
}

}  // namespace

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::optional<std::string> unescapeJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const std::optional<uint32_t> unit = hexUnit(text, i + 1);
        if (!unit) return std::nullopt;
        i += 4;
        uint32_t code = *unit;
        if (code >= 0xDC00 && code < 0xE000) return std::nullopt;
        if (code >= 0xD800 && code < 0xDC00) {
          // A high surrogate counts only with its low half right behind it.
          if (text.substr(i + 1, 2) != "\\u") return std::nullopt;
          const std::optional<uint32_t> low = hexUnit(text, i + 3);
          if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUtf8(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace orvane
