// How the features step prepares its input when it was handed none: into the runner's output
// folder, with the step's fixed settings and every mask choice off.
#pragma once

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/preparation_records.h"

namespace nimbrel::colmap {

// Throws the preparation's errors (inputprep::InputPreparerError, SphericalVideoError, image and
// file system errors, tasks::CancellationError).
records::PreparedInput prepareColmapInput(const ColmapSfMRunner& runner,
                                          const tasks::ProgressHandler& progress);

}  // namespace nimbrel::colmap
