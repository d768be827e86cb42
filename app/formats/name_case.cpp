/*
 * Scans the text once, byte by byte, folding A-Z and one three-byte sequence to ASCII, so the
 * result is never longer than the input.
 */
#include "app/formats/name_case.h"

namespace nimbrel {

std::string lowercaseForNameMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      // Skips the two continuation bytes; the loop's own increment passes the lead byte.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace nimbrel
