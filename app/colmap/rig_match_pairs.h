// Image pairs for 360 rig input on a COLMAP without rig commands (3.8): the views of one frame
// are matched with each other, and with the next frames the same view and every view looking at
// most 90 degrees away. The pairs go to matches_importer as a text file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/colmap/colmap_pipeline_staging.h"

namespace nimbrel::colmap {

struct RigView {
  std::string label;
  std::array<double, 3> direction;  // the viewing axis in rig coordinates
};

// The viewing axes of the rig's cameras (from cam_from_rig; the reference looks along +z).
std::vector<RigView> rigViews(const ColmapRigConfig& rig);

// Names "label/frame" for frames in order; each frame matched with itself and the next `overlap`.
std::vector<std::pair<std::string, std::string>> rigMatchPairs(
    const std::vector<RigView>& views, const std::vector<std::string>& frameNames,
    std::int64_t overlap);

// The pairs of the staged rig input: views from its colmap_rig_config.json, frames from the file
// names its view folders share (in name order; a name missing from a folder is not paired there).
// Written one pair a line, names separated by a space. Throws the file and decoding errors.
void writeRigMatchPairs(const std::filesystem::path& imageFolder,
                        const std::filesystem::path& rigConfigFile, std::int64_t overlap,
                        const std::filesystem::path& pairsFile);

}  // namespace nimbrel::colmap
