// Staging of the input COLMAP reads: 360 input as a rig (one image folder per view,
// colmap_rig_config.json), flat input described from its SfM staging, and the facts the command
// lines need from the staged folders.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/colmap_pipeline_input.h"
#include "app/records/preparation_records.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::colmap {

struct ColmapRigConfigCamera {
  std::string imagePrefix;  // the view label and "/"
  std::optional<bool> refSensor;
  std::optional<std::array<double, 4>> camFromRigRotation;  // [w, x, y, z]
  std::optional<std::array<double, 3>> camFromRigTranslation;
  std::string cameraModelName = "PINHOLE";
  std::array<double, 4> cameraParams{};  // fx, fy, cx, cy
  friend bool operator==(const ColmapRigConfigCamera&, const ColmapRigConfigCamera&) = default;
};

struct ColmapRigConfig {
  std::vector<ColmapRigConfigCamera> cameras;
  friend bool operator==(const ColmapRigConfig&, const ColmapRigConfig&) = default;
};

inline constexpr const char* colmapRigConfigFileName = "colmap_rig_config.json";

// The warning of a 360 input staged for a COLMAP without rig commands.
inline constexpr const char* colmapWithoutRigsWarning =
    "The installed COLMAP has no rig support: the 360 views are matched as separate cameras with "
    "fixed pinhole intrinsics.";

// 360 input staged into `folder` (images/<label>/, masks/<label>/, colmap_rig_config.json).
// `colmapSupportsRigs` false (COLMAP 3.8) adds colmapWithoutRigsWarning to the warnings; the rig
// file is written all the same. Each mask must be a PNG of its image's size (checkMaskPNG).
// Throws ColmapSfMError::missingSphericalManifest, the errors of checkMaskPNG and of reading an
// image's size, the file system's and encoder's errors, and tasks::CancellationError once
// `cancel`, looked at before each view's files are placed, is raised.
records::ColmapPipelineInput stageColmapPipelineInput(const records::PreparedInput& prepared,
                                                      const std::filesystem::path& folder,
                                                      bool colmapSupportsRigs = true,
                                                      const tasks::CancelToken& cancel = {});

// The flat pipeline input of a (staged) prepared input whose masks were counted.
records::ColmapPipelineInput flatColmapPipelineInput(const records::PreparedInput& staged,
                                                     std::int64_t maskCount);

// Frame key (frameIndex, else sampleID), then view label.
bool precedesInRigOrder(const records::PreparedSampleRecord& left,
                        const records::PreparedSampleRecord& right);
std::string stagedRigFrameName(const records::PreparedSampleRecord& record);
std::vector<ColmapRigConfig> makeRigConfigs(const records::SphericalVideoManifest& manifest,
                                            const std::vector<records::PreparedSampleRecord>& records);
// Every view's rotation is taken relative to the reference view, so the rig stays consistent
// when the reference is not the straight-ahead view.
std::vector<ColmapRigConfigCamera> rigCameras(
    const std::vector<std::string>& labels,
    const std::vector<records::PreparedSampleRecord>& firstRecordPerLabel,
    const std::string& referenceLabel);

nlohmann::json toJson(const ColmapRigConfig& rig);
std::vector<ColmapRigConfig> rigConfigsFromJson(const nlohmann::json& value);

// Visible regular files directly in the folder; 0 without a folder. Throws the listing error.
std::int64_t countDirectRegularFiles(const std::optional<std::filesystem::path>& folder);
// The first visible regular .jpg/.jpeg/.png/.heic file below the folder, in listing order.
std::optional<std::filesystem::path> firstImageFile(const std::filesystem::path& folder);

}  // namespace nimbrel::colmap
