// The mask file of a prepared image: people and background masks merged into one grey 8-bit
// PNG named after the image (IMG_0001.jpg gets IMG_0001.jpg.png), as COLMAP expects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/platform/vision/vision_segmenter.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

// masks folder / (the image's last path component + ".png").
std::filesystem::path maskImagePath(const std::filesystem::path& image,
                                   const std::filesystem::path& masksFolder);

// One grey channel, 8 bits, width x height, no alpha, written atomically. Throws
// SphericalVideoError couldNotWriteImage(file) when the bytes do not fill the size or the file
// cannot be written.
void writeMaskPNG(const std::vector<std::uint8_t>& bytes, std::int64_t width, std::int64_t height,
                  const std::filesystem::path& file);

// Without either choice the mask's URL is returned and nothing is read or written. Otherwise
// the image is decoded as stored (no orientation applied; prepared images carry none), its
// person and foreground masks are made at its pixel size and merged (no bottom band), and the
// PNG is written; nothing is written before both masks exist. Throws SphericalVideoError
// couldNotReadImage(image) or couldNotWriteImage(mask), the file system's error for the folder,
// the errors of the two mask requests, and tasks::CancellationError when `cancel` stops a request
// (no mask is written then).
std::filesystem::path writeMaskImage(const std::filesystem::path& image,
                                     const std::filesystem::path& masksFolder, bool maskPeople,
                                     bool maskBackground, vision::VisionSegmenter& segmenter,
                                     const tasks::CancelToken& cancel = tasks::CancelToken());

}  // namespace nimbrel::inputprep
