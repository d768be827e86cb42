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

}  // namespace nimbrel::base
