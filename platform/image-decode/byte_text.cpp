#include "platform/image-decode/byte_text.h"

#include <array>
#include <limits>

namespace imagedecode {

std::string readableBytes(std::uint64_t bytes) {
  if (bytes == std::numeric_limits<std::uint64_t>::max()) return "more than 16 EiB";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && bytes >> (10 * (unit + 2)) != 0) ++unit;
  const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
  // Hundredths of the unit, rounded half up; a count that rounds up to 1024 of a unit reads as the
  // next unit.
  const std::uint64_t whole = bytes >> shift;
  const std::uint64_t rest = bytes - (whole << shift);
  // rest * 100 stays within 64 bits: rest < 2^60.
  std::uint64_t hundredths =
      whole * 100 + (rest * 100 + (std::uint64_t{1} << (shift - 1))) / (std::uint64_t{1} << shift);
  if (hundredths >= 102400 && unit + 1 < kUnits.size()) {
    ++unit;
    hundredths = 100;
  }
  std::string text = std::to_string(hundredths / 100);
  if (const std::uint64_t part = hundredths % 100; part != 0) {
    text += "." + std::to_string(part / 10);
    if (part % 10 != 0) text += std::to_string(part % 10);
  }
  return text + " " + kUnits[unit];
}

}  // namespace imagedecode
