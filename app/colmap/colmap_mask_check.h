// The masks handed to COLMAP, checked before they are staged: COLMAP takes any bytes under a
// mask's ".png" name and reads them with image readers of its own, which claim many more formats
// than the app decodes.
#pragma once

#include <filesystem>

#include "app/platform/image/image_size.h"

namespace nimbrel::colmap {

// Refuses `mask` unless it is a PNG, whole, of `imageSize` pixels: its signature and header as the
// image decoder reads them (platform/image-decode), and chunks that the file holds through the
// closing one (the pixels are not decoded). Throws inputprep::SphericalVideoError::couldNotReadImage
// naming the mask and what is wrong when it is not such a PNG ("it is not a PNG", "the PNG is cut
// short before its last chunk", ...), and ColmapSfMError::maskSizeMismatch when it is one of
// another size.
void checkMaskPNG(const std::filesystem::path& mask, const image::ImageSize& imageSize);

// A mask of `maskSize` for an image of `imageSize`: ColmapSfMError::maskSizeMismatch unless they
// are the same.
void checkMaskSize(const std::filesystem::path& mask, const image::ImageSize& maskSize,
                   const image::ImageSize& imageSize);

}  // namespace nimbrel::colmap
