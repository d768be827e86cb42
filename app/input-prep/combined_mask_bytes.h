// One mask from its parts: the bottom band of downward 360 views and optional person and
// foreground masks. 255 keeps a pixel, 0 removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel::inputprep {

// Rows from round((1 - bottomFraction) x height) (at most height) down are 0; a person mask
// removes where it is high (255 - byte), a foreground mask keeps where it is high; a mask whose
// length is not width x height is ignored.
std::vector<std::uint8_t> combinedMaskBytes(std::int64_t width, std::int64_t height,
                                            double bottomFraction,
                                            const std::optional<std::vector<std::uint8_t>>& personMask,
                                            const std::optional<std::vector<std::uint8_t>>& foregroundMask);

}  // namespace nimbrel::inputprep
