// The last structure-from-motion step: mapping with the global-mapper fallback, undistortion of
// flat input's images and masks, the text model exported into the next sparse/n of the output
// folder, and the export summary written beside it.
#pragma once

#include <string>
#include <vector>

#include "app/colmap/colmap_mapping.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/export_summary.h"
#include "app/records/sfm_records.h"

namespace nimbrel::colmap {

inline constexpr const char* rigExportWarning =
    "COLMAP rig mode used known 360 virtual-camera poses and did not apply the 360 extraction image cap.";

// The summary warning the mapping result calls for, if any.
std::optional<std::string> mappingWarning(const ColmapMappingRunResult& mapping);
// The summary's `mappingFallback`: the warning saying the global attempt was set aside and the
// incremental mapper made the model ("COLMAP's global mapper registered 46 images but made no 3D
// points, so Nimbrel Studio made the model with the incremental mapper."); none when the model is
// the global mapper's or global mapping was not tried.
std::optional<std::string> mappingFallbackNote(const ColmapMappingRunResult& mapping);
// The warning of registered images that had no source mask.
std::string missingSourceMasksWarning(std::int64_t count);

// Returns the summary and writes it as sparse/n/"nimbrelstudio-summary.json" of the runner's
// output folder. The summary records the exhaustive-matching setting the matching step used (from
// its record). Throws every sub-step's error unchanged; nothing written before is removed.
records::ExportSummary runColmapSparseModel(ColmapSfMRunner& runner,
                                            const records::SFMMatchingMetadata& matching,
                                            const tasks::ProgressHandler& progress);

}  // namespace nimbrel::colmap
