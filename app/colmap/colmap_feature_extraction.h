// The first structure-from-motion step: the prepared images (prepared here when none were handed
// in) staged for COLMAP as flat input or as a 360 rig, a fresh COLMAP work folder with its log,
// feature_extractor and, for a rig on a COLMAP with rig commands, rig_configurator.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/sfm_records.h"

namespace nimbrel::colmap {

// Prepares the runner's input into its output folder when it was handed no prepared input.
using ColmapInputPreparer = std::function<records::PreparedInput(
    const ColmapSfMRunner& runner, const tasks::ProgressHandler& progress)>;

// The step. `prepare` is used only without a prepared-input override (empty: the input
// preparation driver with the step's fixed settings). Throws the errors of preparation, staging,
// folder creation and the COLMAP commands unchanged; nothing made before a failure is removed.
records::SFMFeatureMetadata runColmapFeatureExtraction(ColmapSfMRunner& runner,
                                                       const std::string& extractionFingerprint,
                                                       records::SfMBackend backend,
                                                       const tasks::ProgressHandler& progress,
                                                       const ColmapInputPreparer& prepare = {});

// "colmap-work", else "colmap-work-1", "colmap-work-2", ...: the first name at which nothing
// (file or folder) exists in `outputFolder`.
std::filesystem::path freshColmapWorkFolder(const std::filesystem::path& outputFolder);

inline constexpr const char* colmapLogFirstLine = "Full COLMAP log for this export.\n";

}  // namespace nimbrel::colmap
