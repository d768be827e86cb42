// The formats the app decodes, told apart by their signatures alone: the decoder's own table
// (platform/image-decode: JPEG, PNG, WebP) and HEIF, which the app alone takes. The signature decides
// which codec sees a file, before any codec runs; bytes of any other format reach none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace nimbrel::image {

enum class ImageFormat { jpeg, png, webp, heif };

// The format whose signature `head` (the file's first bytes, 16 are enough) begins with; none for
// any other bytes.
std::optional<ImageFormat> imageFormatOf(std::span<const std::uint8_t> head);

}  // namespace nimbrel::image
