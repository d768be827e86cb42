/*
 * Decodes one UTF-8 sequence at a time and builds the whole-text functions on that decoder.
 * Validation and lossy decoding walk a text by the length it reports, so both agree on what a
 * character is. The cut functions decode nothing and look only at continuation bytes.
 */
#include "app/base/utf8.h"

namespace nimbrel::base {

std::optional<Utf8Scalar> decodeUtf8Scalar(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(at);
  if (first < 0x80) return Utf8Scalar{first, 1};
  const std::size_t length = (first & 0xE0) == 0xC0   ? 2
                             : (first & 0xF0) == 0xE0 ? 3
                             : (first & 0xF8) == 0xF0 ? 4
                                                      : 0;
  // Written as a subtraction because `at` lies inside the text; an `at` beyond the end would wrap
  // to a huge remainder.
  if (length == 0 || text.size() - at < length) return std::nullopt;
  // The mask keeps the lead byte's payload: for E2 82 AC it is 0x7F >> 3 = 0x0F, so value runs
  // 0x2, 0x82, 0x20AC.
  char32_t value = first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(at + i) & 0x3F);
  }
  // Indexed by length; C0 AF gives 0x2F, below 0x80, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Scalar{value, length};
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto scalar = decodeUtf8Scalar(bytes, at);
    if (!scalar) return false;
    at += scalar->length;
  }
  return true;
}

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto scalar = decodeUtf8Scalar(bytes, at);
    if (scalar) {
      text.append(bytes.substr(at, scalar->length));
      at += scalar->length;
    } else {
      // One mark per byte: a text ending in E2 82 gets two.
      text.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return text;
}

namespace {

constexpr std::size_t kLongestCharacterTail = 3;

bool continuesCharacter(std::string_view bytes, std::size_t at) {
  // Nothing continues at the end, so a cut at bytes.size() stays there.
  return at < bytes.size() && (static_cast<std::uint8_t>(bytes[at]) & 0xC0) == 0x80;
}

}  // namespace

std::size_t characterCutBefore(std::string_view bytes, std::size_t at) {
  std::size_t cut = at;
  while (cut > 0 && at - cut < kLongestCharacterTail && continuesCharacter(bytes, cut)) --cut;
  return cut;
}

std::size_t characterCutAfter(std::string_view bytes, std::size_t at) {
  std::size_t cut = at;
  while (cut - at < kLongestCharacterTail && continuesCharacter(bytes, cut)) ++cut;
  return cut;
}

}  // namespace nimbrel::base
