/*
 * Scales a count by repeated division by 1024, then prints it with fewer decimals the larger the
 * scaled value is.
 */
#include "app/formats/byte_size_text.h"

#include <cstdio>

namespace nimbrel {

std::string byteSizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit + 1 < static_cast<int>(std::size(kUnits))) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10.0 ? "%.2f" : value < 100.0 ? "%.1f" : "%.0f", value);
  std::string number = text;
  // Only text with a fraction loses zeros: 1.50 becomes 1.5 and 1.00 becomes 1, while a whole 500
  // keeps both of its zeros.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit];
}

}  // namespace nimbrel
