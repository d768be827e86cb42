#include "app/colmap/colmap_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/base/graphemes.h"
#include "app/base/utf8.h"
#include "app/colmap/icu_text.h"

namespace nimbrel::colmap {
namespace {

const IcuRegex& ansiEscapePattern() {
  static const IcuRegex pattern("\\x1B\\[[0-9;]*[A-Za-z]");
  return pattern;
}

// Severity letter, date, time with fraction, thread id, source file and line closed by "]".
// COLMAP 3.8 writes the thread id in decimal, later versions in hexadecimal after "0x".
const IcuRegex& glogPrefixPattern() {
  static const IcuRegex pattern(
      "^[IWEF]\\d{8}\\s+\\d{2}:\\d{2}:\\d{2}\\.\\d+\\s+(?:0x)?[0-9a-fA-F]+\\s+[^\\]]+\\]\\s*");
  return pattern;
}

const IcuRegex& countPattern() {
  static const IcuRegex pattern("(?<![\\d.])\\d+\\s*/\\s*\\d+(?![\\d.])");
  return pattern;
}

const IcuRegex& percentPattern() {
  static const IcuRegex pattern("(?<![\\d.])\\d+(?:\\.\\d+)?\\s*%");
  return pattern;
}

constexpr std::array droppedPrefixes{"COLMAP ", "Usage:", "Documentation:", "Example usage:",
                                     "Available commands:", "-h ", "--"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string replaced(std::string_view text, char from, char to) {
  std::string result(text);
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

// A signed decimal 64-bit integer with an optional leading "+"; none on anything else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The line without escapes and logging prefix, before trimming.
std::string strippedLine(std::string_view line) {
  const auto withoutEscapes = ansiEscapePattern().removeAll(line);
  return glogPrefixPattern().removeAll(withoutEscapes);
}

}  // namespace

std::string colmapLogText(std::string_view text) {
  return ansiEscapePattern().removeAll(replaced(text, '\r', '\n'));
}

std::optional<std::string> cleanColmapOutputLine(std::string_view line) {
  const auto stripped = strippedLine(line);
  const auto text = trimmed(stripped);
  if (text.empty()) return std::nullopt;
  for (std::string_view prefix : droppedPrefixes) {
    if (text.substr(0, prefix.size()) == prefix) return std::nullopt;
  }
  if (base::graphemeCount(text) <= 96) return std::string(text);
  return base::firstGraphemes(text, 93) + "...";
}

std::optional<double> colmapProgressFraction(std::string_view text) {
  std::optional<double> fraction;
  if (const auto count = countPattern().firstMatch(text)) {
    std::vector<std::int64_t> numbers;
    std::string_view rest = *count;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (piece.empty()) continue;
      if (const auto number = parseInteger(trimmed(piece))) numbers.push_back(*number);
    }
    if (numbers.size() == 2 && numbers[1] > 0) {
      fraction = static_cast<double>(numbers[0]) / static_cast<double>(numbers[1]);
    }
  }
  if (!fraction) {
    const auto percent = percentPattern().firstMatch(text);
    if (!percent) return std::nullopt;
    std::string number = *percent;
    number.erase(std::remove(number.begin(), number.end(), '%'), number.end());
    const auto digits = trimmed(number);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    fraction = value / 100;
  }
  return std::clamp(*fraction, 0.0, 1.0);
}

std::string colmapLineCutNote(std::uint64_t leftOutBytes) {
  return " [Nimbrel Studio: " + std::to_string(leftOutBytes) + " more bytes of this line left out]";
}

std::string colmapElapsedText(double seconds) {
  double rounded = std::round(seconds);
  if (!(rounded >= 1)) rounded = 0;  // also NaN
  const auto total = static_cast<std::int64_t>(std::min(rounded, 9.0e15));
  char text[64];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(total));
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(total / 3600),
                  static_cast<long long>(total % 3600 / 60));
  }
  return text;
}

bool ColmapOutputTracker::append(std::string_view chunk) {
  bool counted = false;
  std::lock_guard lock(lock_);
  lines_.append(chunk, [&](std::string_view bytes) {
    const auto line = base::decodeUtf8Lossy(bytes);
    const auto cleaned = cleanColmapOutputLine(line);
    if (!cleaned) return;
    auto fraction = colmapProgressFraction(*cleaned);
    // COLMAP 3.8 follows a counted line ("Processed file [3/40]") with indented detail lines
    // (name, size, camera, features); they belong to the counted line and keep its progress.
    const auto stripped = strippedLine(line);
    const bool indented = !stripped.empty() && (stripped.front() == ' ' || stripped.front() == '\t');
    if (indented && !fraction && latestDetail_ && latestDetail_->fraction) return;
    latestDetail_ = ColmapOutputDetail{*cleaned, fraction};
    if (fraction) {
      latestCount_ = latestDetail_;
      counted = true;
    }
  });
  return counted;
}

std::optional<ColmapOutputDetail> ColmapOutputTracker::latestCount() const {
  std::lock_guard lock(lock_);
  return latestCount_;
}

std::optional<ColmapOutputDetail> ColmapOutputTracker::latestDetail() const {
  std::lock_guard lock(lock_);
  return latestDetail_;
}

std::size_t ColmapOutputTracker::pendingBytes() const {
  std::lock_guard lock(lock_);
  return lines_.pendingBytes();
}

}  // namespace nimbrel::colmap
