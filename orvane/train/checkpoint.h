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

// The model without its splats that have a position, scale, opacity or SH value that is not
// finite (dropped counts them); the refinement statistics are not carried over when any is dropped.
SplatData withoutNonFiniteSplats(const SplatData& splats, std::size_t& dropped);

// Creates the folder, writes formatExportName(nameTemplate, iterValue, totalValue) in it
// (replacing a file of that name) and prints the "Exported" line. Returns the file's path.
// A file never holds a value that is not finite: such splats are left out with a warning on err
// ("Export PATH leaves out N splats whose values are not finite"), so a long run keeps its result;
// when no splat is left the export is refused with "Export PATH refused: none of the N splats has
// finite values".
std::filesystem::path exportCheckpoint(const SplatData& splats, const std::filesystem::path& exportFolder,
                                       const std::string& nameTemplate, uint32_t iterValue, uint32_t totalValue,
                                       const Camera* alignmentCamera, std::ostream& out, std::ostream& err);

}  // namespace orvane
