// The simplest conversion readers: .splat records and a decoded SPZ scene, into RADSplat values.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "app/formats/spz.h"
#include "app/rad-export/rad_splat.h"

namespace nimbrel {

// What every conversion reader returns: the splats in file order and the file's SH degree.
struct RADReadScene {
  std::vector<RADSplat> splats;
  int shDegree = 0;
};

// Reads a .splat file whole. Throws the read error, or RADArtifactError::invalidRADInput
// for a length that is not a positive multiple of 32.
RADReadScene readDotSplatFile(const std::filesystem::path& path);
// The same on bytes already in memory.
RADReadScene readDotSplatBytes(std::span<const std::uint8_t> bytes);

// A parsed SPZ scene (already in the app's axes) as RADSplat values. Never fails.
RADReadScene splatsFromGaussianCloud(const GaussianCloud& cloud);

// Triplets [from, to) of one point's SH list as r, g, b floats; nothing when from equals to or
// `to` passes the end.
std::optional<std::vector<float>> flattenedSHBand(std::span<const std::array<float, 3>> triplets,
                                                  std::size_t from, std::size_t to);

}  // namespace nimbrel
