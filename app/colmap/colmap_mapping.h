// The mapping stage of the sparse model step: COLMAP's global mapper when it is wanted and offered
// (on a copy of the matched database without the pairs that have no baseline, its view graph
// calibrated first for video-like input), the incremental mapper otherwise or when the global
// attempt fails, and the best model of whichever ran. Also the two file helpers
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

// The sparse model step's bar (0...1 of the step), where the stage's commands print no count of
// their own: the global mapper from `globalMappingStart`, the incremental mapper from there too or,
// after a failed global attempt, from `fallbackMappingStart`; both end at `mappingEnd`, where
// undistortion takes over.
inline constexpr double globalMappingStart = 0.02;
inline constexpr double fallbackMappingStart = 0.45;
inline constexpr double mappingEnd = 0.88;
inline constexpr const char* globalMappingMessage = "COLMAP global mapping sparse model";
inline constexpr const char* incrementalMappingMessage = "COLMAP reconstructing sparse model";

// The incremental fallback's progress text, with why the global attempt was set aside ("Global
// mapper made no 3D points; incremental mapper reconstructing sparse model"); `globalModel` is
// the global model's counts when it was set aside for too few points, none when it failed.
std::string fallbackMappingMessage(const std::optional<ColmapBinarySparseStats>& globalModel);

// The notes the stage writes into the COLMAP log (without their surrounding line feeds).
inline constexpr const char* globalMappingDisabledNote =
    "Nimbrel Studio: Global mapping disabled; using mapper.";
inline constexpr const char* globalMapperUnavailableNote =
    "Nimbrel Studio: COLMAP global_mapper is not available; using mapper.";
inline constexpr const char* globalMapperFailedNote =
    "Nimbrel Studio: COLMAP global_mapper failed; falling back to mapper.";
inline constexpr const char* viewGraphCalibratorUnavailableNote =
    "Nimbrel Studio: COLMAP view_graph_calibrator is not available; global mapping reads the view "
    "graph uncalibrated.";
// Followed by " 23 pairs." (the count left out).
inline constexpr const char* pairsWithoutBaselineNote =
    "Nimbrel Studio: image pairs without baseline (one view twice, or a turn in place) left out of "
    "global mapping:";
// The global mapper's copy of the matched database, beside it.
inline constexpr const char* globalMapperDatabaseFileName = "database_global.db";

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

// The database global_mapper is to read: for rig input the matched database itself; otherwise a
// fresh copy beside it (database_global.db) without the pairs that have no baseline, its view
// graph calibrated for video-like input on a COLMAP with view_graph_calibrator. A copy whose pairs
// cannot be changed is noted in the log and mapped as it is.
std::filesystem::path globalMapperDatabase(ColmapSfMRunner& runner,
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
