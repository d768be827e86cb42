// The EXIF orientation tag (1 ... 8) of a JPEG, PNG or WebP file, read from the file bytes by a
// bounded walk over its segments or chunks: every length is checked against the bytes left.
#pragma once

#include <cstdint>
#include <span>

namespace nimbrel::image {

// 1 (as stored) when the file has no EXIF block, no orientation tag, or a value outside 1 ... 8.
int exifOrientation(std::span<const std::uint8_t> fileBytes);

// The orientation of a TIFF-structured EXIF block (starting at its "II" or "MM" byte order mark).
int tiffOrientation(std::span<const std::uint8_t> tiff);

}  // namespace nimbrel::image
