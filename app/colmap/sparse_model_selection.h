// Choosing the one sparse model to keep after a mapper run: among the output folder and its
// subfolders, the complete binary model with the most registered images. Counts come from the
// first eight bytes of each binary file, so no model is parsed.
#pragma once

#include <cstdint>
#include <filesystem>

namespace nimbrel::colmap {

struct ColmapBinarySparseStats {
  std::uint64_t cameraCount = 0;
  std::uint64_t imageCount = 0;
  std::uint64_t pointCount = 0;
};

struct ColmapScoredModel {
  std::filesystem::path folder;
  std::int64_t selectionOrder = 0;  // position in the candidate list
  ColmapBinarySparseStats stats;
};

// The chosen model folder: more images, then more points, then more cameras, then earlier in the
// candidate list (the output folder itself first, then its visible subfolders in natural name
// order). Throws ColmapSfMError::noSparseModel when there is no candidate or a model file is
// shorter than its count, and the file system's error when a listing or read fails.
std::filesystem::path selectBestSparseModel(const std::filesystem::path& outputFolder);

// The three counts of the complete binary model in the folder, read in the order cameras, images,
// points; throws as readBinaryModelCount.
ColmapBinarySparseStats readBinarySparseStats(const std::filesystem::path& folder);

// Whether cameras.bin, images.bin and points3D.bin all exist in the folder.
bool hasBinarySparseModel(const std::filesystem::path& folder);

// Whether the folder or one of its visible subfolders holds a complete binary model; a folder
// that cannot be listed holds none.
bool containsBinarySparseModel(const std::filesystem::path& outputFolder);

// The leading little-endian 64-bit element count of a COLMAP binary model file. Throws
// ColmapSfMError::noSparseModel for fewer than 8 bytes, std::filesystem::filesystem_error when it
// cannot be read.
std::uint64_t readBinaryModelCount(const std::filesystem::path& file);

// Removes whatever stands at the path and creates the folder again with its parents. Throws
// std::filesystem::filesystem_error.
void recreateDirectory(const std::filesystem::path& folder);

}  // namespace nimbrel::colmap
