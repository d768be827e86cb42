// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Every reader of names and
// texts from outside (file headers, archive names, child process output, records, user input)
// decodes and checks with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::base {

struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // bytes, 1 ... 4
  friend bool operator==(const Utf8Scalar&, const Utf8Scalar&) = default;
};

// The scalar whose encoding starts at `at` (< text.size()); none when the bytes there start no
// valid sequence. Callers that go on past bad bytes take one byte and try again.
std::optional<Utf8Scalar> decodeUtf8Scalar(std::string_view text, std::size_t at);

bool isValidUtf8(std::string_view bytes);
bool isValidUtf8(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8 text, every byte that starts no valid character replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// Where a cut of UTF-8 bytes at `at` (<= bytes.size()) falls so that no character is split: `at`
// moved back, or forward, over the continuation bytes there to where a character starts. At most
// three bytes, a character's longest tail, so bytes that are not UTF-8 are still cut near `at`.
// For keeping the head of a text (`characterCutBefore`, the cut byte the first one left out) or
// its tail (`characterCutAfter`, the cut byte the first one kept).
std::size_t characterCutBefore(std::string_view bytes, std::size_t at);
std::size_t characterCutAfter(std::string_view bytes, std::size_t at);

}  // namespace nimbrel::base
