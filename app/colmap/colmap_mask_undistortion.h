// Undistorting the masks of flat input like their images: COLMAP treats the masks as images of a
// text copy of the chosen model whose image names carry the masks' ".png". A registered image
// without a mask of its own gets an all-white one, so every undistorted image has a mask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/platform/image/image_size.h"
#include "app/records/colmap_pipeline_input.h"

namespace nimbrel::colmap {

struct ColmapUndistortedMaskResult {
  std::filesystem::path maskFolder;       // the undistorted masks
  std::int64_t maskCount = 0;             // registered images, one mask each
  std::int64_t missingSourceMaskCount = 0;  // of them, those given an all-white mask
};

// Uses work/"mask-undistort-model", work/"mask-undistort-input" and work/"undistorted-masks",
// each recreated. `input` must have a mask folder. Throws the COLMAP command errors,
// ColmapSfMError::invalidSparseModel, the image errors and the file system's errors.
ColmapUndistortedMaskResult undistortColmapMasks(ColmapSfMRunner& runner,
                                                 const std::filesystem::path& modelFolder,
                                                 const records::ColmapPipelineInput& input,
                                                 const std::filesystem::path& workFolder,
                                                 const std::optional<std::filesystem::path>& logPath,
                                                 const tasks::ProgressHandler& progress);

// Every image line of folder/"images.txt" gets ".png" after its name; returns the names in file
// order. Comment lines, blank lines and point lines stay as they are. Throws
// ColmapSfMError::invalidSparseModel for an image line of fewer than 10 fields.
std::vector<std::string> rewriteImagesTextForMasks(const std::filesystem::path& folder);

// Places one PNG mask per name at destination/(name + ".png"): the source mask, or an all-white
// mask of the image's size. Returns how many names had no source mask. Throws the errors of
// readImageSize for an image, and of writeMaskAsPNG for a mask.
std::int64_t stageUndistortionMasks(const std::vector<std::string>& imageNames,
                                    const std::filesystem::path& maskFolder,
                                    const std::filesystem::path& imageFolder,
                                    const std::filesystem::path& destination);

// The mask of an image: name + ".png", name, stem + ".png", stem + ".mask.png", first found.
std::optional<std::filesystem::path> findSourceMask(const std::string& imageName,
                                                    const std::filesystem::path& maskFolder);

// A PNG source is linked or copied once checkMaskPNG takes it; any other image is decoded and
// written as PNG. Either must be of `imageSize`, its image's (ColmapSfMError::maskSizeMismatch).
void writeMaskAsPNG(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const image::ImageSize& imageSize);

}  // namespace nimbrel::colmap
