// The second structure-from-motion step: the features database copied to a fresh matched.db in
// the same work folder, and COLMAP's matcher run on the copy, so the features database is never
// changed and every matching run starts from it again.
#pragma once

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/sfm_records.h"

namespace nimbrel::colmap {

// On a COLMAP without rig commands (3.8), rig input is matched through the listed pairs of
// rig_match_pairs.txt in the work folder (matches_importer) instead of the rig-aware sequential
// matcher. Throws the file system's errors (removing an old matched.db, the copy, the pairs file)
// before COLMAP runs, then the COLMAP command's errors.
records::SFMMatchingMetadata runColmapFeatureMatching(ColmapSfMRunner& runner,
                                                      const records::SFMFeatureMetadata& features,
                                                      const tasks::ProgressHandler& progress);

inline constexpr const char* rigMatchPairsFileName = "rig_match_pairs.txt";

}  // namespace nimbrel::colmap
