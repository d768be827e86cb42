// The fingerprint hash: 64-bit FNV-1a over UTF-8 bytes, as 16 lowercase hexadecimal digits,
// and the small helpers that format fingerprint parts the same way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::records {

std::string fnv1a64Hex(std::string_view text);

// Parts joined with "|" between neighbours, no separator at either end.
std::string joinFingerprintParts(const std::vector<std::string>& parts);

// "word=1" or "word=0".
std::string flagPart(std::string_view word, bool value);

// A real number of seconds taken down to a whole number (toward minus infinity) and written as
// an integer: 90.9 gives "90", -0.5 gives "-1".
std::string wholeSecondsText(double seconds);

}  // namespace nimbrel::records
