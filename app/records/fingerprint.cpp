/*
 * Formats the parts of a fingerprint, joins them and hashes the result. A change to the separator,
 * the flag form or the rounding alters every fingerprint that uses it.
 */
#include "app/records/fingerprint.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace nimbrel::records {

std::string fnv1a64Hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

std::string joinFingerprintParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += parts[i];
  }
  return out;
}

std::string flagPart(std::string_view word, bool value) {
  return std::string(word) + (value ? "=1" : "=0");
}

std::string wholeSecondsText(double seconds) {
  double whole = std::floor(seconds);
  // The upper bound is exclusive because 2^63 is one past the largest long long. NaN fails the
  // comparison and takes the fallback too.
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
    return std::to_string(static_cast<long long>(whole));
  }
  // Beyond 64 bits (or not finite): still a deterministic text, never undefined behaviour.
  char buffer[400];
  // The largest double has 309 digits, so 400 bytes suffice.
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

}  // namespace nimbrel::records
