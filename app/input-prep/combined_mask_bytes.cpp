/*
 * Gives each pixel the lowest of up to three values, so a part that removes a pixel cannot be
 * overruled by another.
 */
#include "app/input-prep/combined_mask_bytes.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::inputprep {

std::vector<std::uint8_t> combinedMaskBytes(std::int64_t width, std::int64_t height,
                                            double bottomFraction,
                                            const std::optional<std::vector<std::uint8_t>>& personMask,
                                            const std::optional<std::vector<std::uint8_t>>& foregroundMask) {
  if (width < 1 || height < 1) return {};
  // With height 10 and bottomFraction 0.25, 7.5 rounds to 8, so rows 8 and 9 become 0. A result
  // that is not finite falls back to the full height, which removes no rows.
  const double rounded = std::round((1 - bottomFraction) * static_cast<double>(height));
  const auto cutoff = static_cast<std::int64_t>(
      std::min(std::isfinite(rounded) ? rounded : static_cast<double>(height), static_cast<double>(height)));
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Null stands for both an absent mask and one of the wrong length.
  const std::vector<std::uint8_t>* person =
      personMask && personMask->size() == count ? &*personMask : nullptr;
  const std::vector<std::uint8_t>* foreground =
      foregroundMask && foregroundMask->size() == count ? &*foregroundMask : nullptr;
  std::vector<std::uint8_t> bytes(count);
  for (std::int64_t r = 0; r < height; ++r) {
    for (std::int64_t c = 0; c < width; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * width + c);
      std::uint8_t value = r < cutoff ? 255 : 0;
      // A person byte of 200 allows at most 55; a foreground byte of 100 then leaves it at 55.
      if (person) value = std::min<std::uint8_t>(value, static_cast<std::uint8_t>(255 - (*person)[i]));
      if (foreground) value = std::min(value, (*foreground)[i]);
      bytes[i] = value;
    }
  }
  return bytes;
}

}  // namespace nimbrel::inputprep
