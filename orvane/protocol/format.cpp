/*
 * Turns floats, paths and outside text into pieces of output lines, and reads floats and JSON
 * string bodies back. Two escape styles live here: the JSON one, built by appendJsonEscaped and
 * undone by unescapeJsonText, and the \xNN one of appendPrintable, which is meant for display and
 * has no decoder here. messageText and boundedMessage both go through cutText, which escapes first
 * and then shortens. The parsers answer malformed input with an empty optional.
 */
#include "orvane/protocol/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace orvane {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  // Digits past the sixth are lost: 1234567 becomes 1.23457e+06. The longest results, such as
  // -1.17549e-38, take 12 characters and fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
  return buffer;
}

namespace {

// Appends in place rather than concatenating temporaries: GCC 12 at -O3 reports a false overlap
// (-Wrestrict) for `"\"" + std::string&&`, and one buffer also saves the copies.
void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without this cast it would pass
    // as a control byte and index kHex out of range.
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

namespace {

void appendPrintable(std::string& out, char c, bool keepLineFeed) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  // A backslash passes unchanged, so text that was already escaped gains no second layer when
  // boundedMessage runs it through here again. Bytes from 0x80 up pass too, which keeps UTF-8
  // readable.
  if ((byte < 0x20 && !(keepLineFeed && c == '\n')) || byte == 0x7F) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  } else {
    out.push_back(c);
  }
}

bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The printable form of text, cut around "…" to about limit bytes: the first 3/4 of the room
// from the start, the rest from the end.
std::string cutText(std::string_view text, std::size_t limit, bool keepLineFeed) {
  std::string printable;
  std::vector<std::size_t> startOf;  // where each input byte starts in the printable text
  startOf.reserve(text.size() + 1);
  for (const char c : text) {
    startOf.push_back(printable.size());
    appendPrintable(printable, c, keepLineFeed);
    // Past this nothing more can be kept from the start; the end is taken below.
    if (printable.size() > 4 * limit + 64) break;
  }
  // Equal sizes mean the loop reached the last input byte, so the end offset is known and a text
  // that fits is returned whole. Empty text leaves here as well.
  if (startOf.size() == text.size()) {
    startOf.push_back(printable.size());
    if (printable.size() <= limit) return printable;
  }
  // A limit of 240 gives 180 bytes to the head and 60 to the tail; the ellipsis comes on top, so a
  // cut text can reach limit + 3 bytes.
  const std::size_t keptHead = limit * 3 / 4, keptTail = limit - keptHead;
  // Stepping by input bytes keeps each escape whole or leaves it out. If the first byte left out
  // continues a character, the head backs up until that character's lead byte is out too.
  std::size_t head = 0;  // input bytes kept at the start
  while (head + 1 < startOf.size() && startOf[head + 1] <= keptHead) ++head;
  while (head > 0 && continuesCharacter(text[head])) --head;
  std::string tailText;
  std::size_t tail = text.size();  // first input byte kept at the end
  while (tail > head) {
    std::string one;
    appendPrintable(one, text[tail - 1], keepLineFeed);
    if (tailText.size() + one.size() > keptTail) break;
    tailText.insert(0, one);
    --tail;
  }
  // The tail may begin inside a character, so leading continuation bytes go; each prints as one
  // byte. An overlong text made only of such bytes shrinks to the bare ellipsis.
  while (tail < text.size() && continuesCharacter(text[tail])) {
    std::string one;
    appendPrintable(one, text[tail], keepLineFeed);
    tailText.erase(0, one.size());
    ++tail;
  }
  return printable.substr(0, startOf[head]) + "\xE2\x80\xA6" + tailText;
}

}  // namespace

std::string messageText(std::string_view text) { return cutText(text, kMessageTextLimit, false); }

std::string messageText(const std::filesystem::path& path) { return messageText(std::string_view(path.native())); }

std::string boundedMessage(std::string_view message, std::size_t lineLimit) {
  std::string out;
  std::size_t start = 0;
  // After a trailing line feed start equals the message size, which find and substr both accept;
  // the last piece is then empty and the line feed stays.
  while (true) {
    const std::size_t end = message.find('\n', start);
    const std::string_view line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += cutText(line, lineLimit, false);
    if (end == std::string_view::npos) return out;
    out.push_back('\n');
    start = end + 1;
  }
}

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
  // The end check refuses text that only begins with a number: "1e" stops after the 1, "0x" after
  // the 0.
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

// The lead byte holds the top bits and each later byte six more: 0x20AC becomes E2 82 AC.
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
        // This leaves i on the last hex digit, and the loop's ++i steps past it. The i += 6 below
        // does the same for the second half of a pair.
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
