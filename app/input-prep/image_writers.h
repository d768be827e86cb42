// The two image writers of a preparation: the full-size JPEG of a copied photo and the
// size-limited copy of a sample or mask. Both apply the orientation recorded in the source to
// the pixels and write nothing but pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

// The source at its full stored resolution, upright, as a JPEG at quality 0.9 (whatever the
// destination's extension); returns the written size. Throws image::ImageSizeError when the
// source's size cannot be read, image::ImageDecodeError when its decode is larger than the budget,
// of too many scans or stopped by `stopRequested` (asked between a JPEG's scans),
// SphericalVideoError couldNotReadImage(source) or couldNotWriteImage(destination), and the file
// system's error when the folder cannot be made.
records::ImageSize reencodeImageAsJPEG(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       const std::function<bool()>& stopRequested = {});

// A readable image already at `destination` is reused and its size returned. Otherwise the
// source, upright, reduced by area averaging so that its longest side is at most `pixelLimit`
// (never enlarged), is written as PNG for a ".png" destination and as JPEG at quality 0.9 for
// any other. Throws SphericalVideoError couldNotReadImage(source) with the decoder's reason (the
// picture too large with its size, too many scans, not an image or damaged) or
// couldNotWriteImage(destination), and the file system's error when the folder cannot be made.
records::ImageSize writeDownscaledImage(const std::filesystem::path& source,
                                        const std::filesystem::path& destination,
                                        std::int64_t pixelLimit);

}  // namespace nimbrel::inputprep
