// The Nerfstudio branch of the dataset loader: transforms files with a 4x4 camera-to-world matrix
// per frame and intrinsics per frame or for the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/data/json.h"

namespace orvane {

// The views of one parsed transforms file; warnings are appended. A frame whose file_path is
// absolute or climbs out of datasetFolder (the transforms file's folder when empty) is skipped
// with the warning "Skipped image outside the dataset: NAME". Throws for a camera that breaks the
// camera rule (camera_check.h) or whose transform_matrix is not finite as floats.
std::vector<SceneView> readNerfFrames(const json::Value& root, const std::filesystem::path& transformsPath,
                                      const std::vector<std::filesystem::path>& files, const LoadConfig& config,
                                      std::vector<std::string>& warnings,
                                      const std::filesystem::path& datasetFolder = {});

// Training views, evaluation views (from a val/test transforms file or by the split), name and
// the file's "ply_file_path" model; a "ply_file_path" that is absolute or climbs out of the
// dataset is skipped with the warning "Skipped init PLY outside the dataset: NAME". When that
// model is the file `laterInitPly` names, the PLY the caller loads after this to replace it, it
// is not read here: the one load serves both.
Dataset loadNerfstudio(const std::filesystem::path& datasetPath, const std::vector<std::filesystem::path>& files,
                       const LoadConfig& config, const std::optional<std::filesystem::path>& laterInitPly = std::nullopt);

}  // namespace orvane
