// Byte counts as a person reads them in a message: "1 GiB", "512.05 MiB", "640 bytes".
#pragma once

#include <cstdint>
#include <string>

namespace imagedecode {

// Below 1 KiB the exact count; above it the largest binary unit (KiB, MiB, GiB, TiB, PiB, EiB) of
// which there is at least one, with up to two decimals when the count is not whole in it. A count too
// large to hold (a saturated sum, image_header.h) reads "more than 16 EiB".
std::string readableBytes(std::uint64_t bytes);

}  // namespace imagedecode
