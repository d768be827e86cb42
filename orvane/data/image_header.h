// The stored pixel size of a JPEG, PNG or WebP image read from its header, before any pixel is
// decoded: the decoder's budget is weighed against it, so a small file that declares a huge
// picture is refused in a moment instead of taking gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane/data/image_io.h"

namespace orvane {

// The most pixels the trainer decodes from one image file: 2^28, e.g. 16384 x 16384. Larger than
// any camera's photo; a decode of it still fits in a few gigabytes.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 28;

// The size the header declares; none for another format or a header cut short or broken (the
// decoder then says what it finds).
std::optional<ImageSize> imageHeaderSize(std::string_view bytes);

}  // namespace orvane
