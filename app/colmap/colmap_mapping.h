// The mapping stage of the sparse model step: COLMAP's global mapper when it is wanted and offered
// (with the view graph of video-like input calibrated first), the incremental mapper otherwise or
// when the global attempt fails, and the best model of whichever ran. Also the two file helpers
// of the stage: notes in the COLMAP log and the next numbered sparse folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/records/colmap_pipeline_input.h"

namespace nimbrel::colmap {

enum class ColmapMappingMode { global, incremental };

struct ColmapMappingRunResult {
  ColmapMappingMode mode = ColmapMappingMode::incremental;
  std::filesystem::path modelFolder;
  bool fellBackFromGlobal = false;
  bool usedIncrementalBecauseGlobalUnavailable = false;
  bool usedIncrementalBecauseGlobalDisabled = false;
  // The counts of the global mapper's model when it was set aside for too few 3D points
  // (`fellBackFromGlobal` is then set as well).
  std::optional<ColmapBinarySparseStats> sparseGlobalModel;
};

// Whether a model holds too few 3D points to train on: none at all, or fewer points than
// registered images. The trainer starts its splats from the points, and COLMAP's own incremental
// mapper only registers an image that sees at least 30 triangulated points; with fewer points
// than images, that would need every point to be seen by 30 images or more, which a real model
// does not have, so such a model is one whose poses nothing held in place (the global mapper's
// "no 3D points to optimize").
bool hasTooFewPointsToTrain(const ColmapBinarySparseStats& stats);

// "COLMAP's global mapper registered 42 images but made no 3D points." or "... but made only 12
// 3D points.": why its model was set aside.
std::string sparseGlobalModelText(const ColmapBinarySparseStats& stats);

// The notes the stage writes into the COLMAP log (without their surrounding line feeds).
inline constexpr const char* globalMappingDisabledNote =
    "Nimbrel Studio: Global mapping disabled; using mapper.";
inline constexpr const char* globalMapperUnavailableNote =
    "Nimbrel Studio: COLMAP global_mapper is not available; using mapper.";
inline constexpr const char* globalMapperFailedNote =
    "Nimbrel Studio: COLMAP global_mapper failed; falling back to mapper.";
inline constexpr const char* viewGraphCalibratorUnavailableNote =
    "Nimbrel Studio: COLMAP view_graph_calibrator is not available; using the original database "
    "for global mapping.";

// A global model with too few points (hasTooFewPointsToTrain) counts as a failed global attempt.
// `outputFolder` was just recreated empty by the caller. Throws the incremental mapper's errors,
// ColmapSfMError::noSparseModel, tasks::CancellationError (from any stage; no fallback after
// a cancel) and the file system's error of recreating the output folder before the fallback.
// A mapper that exits non-zero saying it failed to create a sparse model and leaves no complete
// model fails with noSparseModel, not as a process failure.
ColmapMappingRunResult runColmapMapping(ColmapSfMRunner& runner,
                                        const std::filesystem::path& matchedDatabase,
                                        const records::ColmapPipelineInput& input,
                                        const std::filesystem::path& outputFolder,
                                        const std::optional<std::filesystem::path>& logPath,
                                        const tasks::ProgressHandler& progress);

// The database global_mapper is to read: for video-like input on a COLMAP with
// view_graph_calibrator a calibrated copy (database_global.db beside the matched database),
// otherwise the matched database itself.
std::filesystem::path runViewGraphCalibration(ColmapSfMRunner& runner,
                                              const std::filesystem::path& matchedDatabase,
                                              const records::ColmapPipelineInput& input,
                                              const std::optional<std::filesystem::path>& logPath,
                                              const tasks::ProgressHandler& progress);

// Appends the note (with a line feed added when it has none) to the log file, creating it when
// missing, and forwards it to the runner's log handler. Never fails.
void appendColmapLogNote(const ColmapSfMRunner& runner, std::string note,
                         const std::optional<std::filesystem::path>& logPath);

// Creates folder/"sparse" when missing and the first free folder/"sparse"/n (n = 0, 1, ...) in
// it; returns the new folder. Throws std::filesystem::filesystem_error.
std::filesystem::path makeNextSparseFolder(const std::filesystem::path& folder);

}  // namespace nimbrel::colmap
