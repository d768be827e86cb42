// Writing one PLY checkpoint of the model, optionally in the first training camera's frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "orvane/core/types.h"

namespace orvane {

// A copy of the model seen from the camera: positions in camera coordinates, rotations relative
// to the camera's; scales, opacities and SH (not rotated) unchanged.
SplatData alignedToCamera(const SplatData& splats, const Camera& camera);

// Creates the folder, writes formatExportName(nameTemplate, iterValue, totalValue) in it
// (replacing a file of that name) and prints the "Exported" line. Returns the file's path.
std::filesystem::path exportCheckpoint(const SplatData& splats, const std::filesystem::path& exportFolder,
                                       const std::string& nameTemplate, uint32_t iterValue, uint32_t totalValue,
                                       const Camera* alignmentCamera, std::ostream& out);

}  // namespace orvane
