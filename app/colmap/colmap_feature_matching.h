// The second structure-from-motion step: the features database copied to a fresh matched.db in
// the same work folder, and COLMAP's matcher run on the copy, so the features database is never
// changed and every matching run starts from it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The matcher's bar: loop detection's indexing counts ("Indexing image [i/N]", seconds) fill the
// first `matchingIndexingShare` of the matching command's window, then every other count (the
// images matched, "Processing image [i/N]", or the blocks of another matcher) the rest, under the
// command's own `message`.
inline constexpr double matchingIndexingShare = 0.05;
std::vector<ColmapCountPhase> matchingCountPhases(std::int64_t imageCount, const std::string& message);

inline constexpr const char* rigMatchPairsFileName = "rig_match_pairs.txt";

// Loop detection on a COLMAP without a default vocabulary tree (3.8; a 4.x built with downloads
// off) first builds one from the matched copy's descriptors into the work folder as this file
// (vocab_tree_builder, colmap_command_lines.h) and passes it to the sequential matcher.
inline constexpr const char* loopDetectionVocabTreeFileName = "vocab_tree.bin";
// Written into the COLMAP log, with the builder's error, when the tree cannot be built: the
// matching then goes on without loop detection.
inline constexpr const char* vocabTreeFailedNote =
    "Nimbrel Studio: COLMAP could not build a vocabulary tree; matching without loop detection.";

}  // namespace nimbrel::colmap
