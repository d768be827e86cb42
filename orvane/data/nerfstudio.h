// The Nerfstudio branch of the dataset loader: transforms files with a 4x4 camera-to-world matrix
// per frame and intrinsics per frame or for the whole file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/data/json.h"

namespace orvane {

// The views of one parsed transforms file; warnings are appended.
std::vector<SceneView> readNerfFrames(const json::Value& root, const std::filesystem::path& transformsPath,
                                      const std::vector<std::filesystem::path>& files, const LoadConfig& config,
                                      std::vector<std::string>& warnings);

// Training views, evaluation views (from a val/test transforms file or by the split), name and
// the file's "ply_file_path" model.
Dataset loadNerfstudio(const std::filesystem::path& datasetPath, const std::vector<std::filesystem::path>& files,
                       const LoadConfig& config);

}  // namespace orvane
