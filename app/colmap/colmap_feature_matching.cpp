/*
 * Matches the extracted features in a copy of their database and returns the record of that copy.
 * The input is rebuilt from the feature record, so nothing else from extraction has to be in
 * memory. The copy comes first, because the thread choice and the vocabulary tree both read
 * descriptors from it. Then a rig on a COLMAP without rig commands gets a written list of pairs,
 * while other input goes to a regular matcher, with a tree added if one is needed and can be
 * built.
 */
#include "app/colmap/colmap_feature_matching.h"

#include "app/base/file_system.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_database_copy.h"
#include "app/colmap/colmap_database_counts.h"
#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_mapping.h"
#include "app/colmap/colmap_options.h"
#include "app/colmap/colmap_memory_budget.h"
#include "app/colmap/rig_match_pairs.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

void report(const tasks::ProgressHandler& progress, const std::string& text, double value) {
  if (progress) progress(text, value);
}

constexpr const char* vocabTreeMessage = "COLMAP building a vocabulary tree for loop detection";

// Loop detection needs a vocabulary tree. A COLMAP whose help shows a default tree fetches or has
// its own; one without (3.8, or a 4.x built with downloads off) gets one built from the
// workspace's own features, so a clip that comes back to where it started is closed without a
// download. Answers the tree, or none to match without it: a tree that cannot be built costs
// only loop detection (the runner then switches it off), never the matching.
std::optional<fs::path> loopDetectionVocabTree(ColmapSfMRunner& runner,
                                               const std::vector<std::string>& matcherList,
                                               const fs::path& matched,
                                               const records::ColmapPipelineInput& pipeline,
                                               const fs::path& work, const fs::path& log,
                                               const tasks::ProgressHandler& progress, int threads) {
  // The checks run from cheap to costly: the argument list and the database are looked at before
  // COLMAP is asked for its help texts, and the tree is built last.
  if (!asksLoopDetectionWithoutTree(matcherList)) return std::nullopt;
  const auto descriptors = readColmapDescriptorTotal(matched);
  const int words = vocabTreeWordCount(pipeline.imageCount, descriptors);
  // Too few descriptors for the smallest tree: COLMAP 3.8's tree branches 256 ways and refuses
  // fewer words, and so few images gain little from retrieval.
  if (words < minimumVocabTreeWordCount) return std::nullopt;
  const auto glog = runner.glogFolder(log);
  // The first entry of an argument list is the command's name, so the list must not be empty.
  const auto matcherHelp = runner.catalog().help(matcherList.front(), glog);
  if (!matcherHelp) return std::nullopt;
  const auto options = colmapHelpOptions(*matcherHelp);
  const auto tree = options.find("--SequentialMatching.vocab_tree_path");
  // Without the option there is no way to hand over a tree, and with a default COLMAP gets its
  // own. Only an option shown without a default calls for building one.
  if (tree == options.end() || tree->second.hasDefault) return std::nullopt;
  const auto help = runner.catalog().help(std::nullopt, glog);
  if (!help || !colmapHelpListsCommand(*help, "vocab_tree_builder")) return std::nullopt;

  const auto path = work / loopDetectionVocabTreeFileName;
  // Clears a tree left by an earlier run in this work folder, so that the existence check after
  // the command speaks of this run alone.
  if (base::existsWithoutFollowingLinks(path)) fs::remove_all(path);
  report(progress, vocabTreeMessage, 0.05);
  try {
    // The matched copy: the features database stays as extraction left it.
    auto arguments = vocabTreeBuilderArguments(matched, path, words, threads);
    // Older COLMAP versions get a limit on the images the tree is trained on, worked out from the
    // word count and the descriptor total. If the total could not be read, the limit is left out.
    if (descriptors && runner.catalog().usesLegacyOptions(glog)) {
      arguments.insert(arguments.end(),
                       {"--max_num_images", std::to_string(legacyVocabTreeImageCount(
                                                words, *descriptors, pipeline.imageCount))});
    }
    runner.runColmapCommand(arguments,
                            ColmapCommandActivity{vocabTreeMessage, 0.05, 0.1, 30}, log, progress);
  } catch (const tasks::CancellationError&) {
    // A cancel must end the whole step, so it is passed on here and does not become the log note
    // that other failures turn into.
    throw;
  } catch (const std::exception& error) {
    appendColmapLogNote(runner,
                        std::string("\n") + vocabTreeFailedNote + "\n" + error.what() + "\n", log);
    return std::nullopt;
  }
  // A builder that ends without an error but writes nothing counts as no tree, so the matcher is
  // not given a path that does not exist.
  if (!base::existsWithoutFollowingLinks(path)) return std::nullopt;
  return path;
}

}  // namespace

// The two phases meet at matchingIndexingShare and together cover 0 to 1 without a gap. The first
// is tied to COLMAP's "Indexing image" lines; the second has no text of its own and carries the
// step's usual message.
std::vector<ColmapCountPhase> matchingCountPhases(std::int64_t imageCount, const std::string& message) {
  return {{"Indexing image", 0, matchingIndexingShare,
           "COLMAP indexing " + std::to_string(imageCount) + " images for loop detection"},
          {"", matchingIndexingShare, 1, message}};
}

records::SFMMatchingMetadata runColmapFeatureMatching(ColmapSfMRunner& runner,
                                                      const records::SFMFeatureMetadata& features,
                                                      const tasks::ProgressHandler& progress) {
  const fs::path database = features.databasePath;
  const fs::path work = features.workFolder;
  const auto matched = work / "matched.db";
  report(progress, "Preparing matched database", 0.05);
  // Each run replaces matched.db with a new copy, so matching again with other settings starts
  // without the earlier pairs and features.db stays untouched.
  copyColmapDatabase(database, matched, runner.cancelToken);

  const auto pipeline = records::colmapPipelineInputFromFeatureMetadata(features);
  const fs::path log = features.colmapLogPath;
  const bool rig = isRigInput(pipeline);
  const auto overlap = static_cast<std::int64_t>(runner.settings.sphericalSequentialMatchingOverlap);
  const auto message = "COLMAP matching " + std::to_string(pipeline.imageCount) +
                       (rig ? " rig frames" : " images");
  const ColmapCommandActivity activity{message, 0.1, 0.96, rig ? 600.0 : 360.0, true,
                                       matchingCountPhases(pipeline.imageCount, message)};
  // Reads the copy, so it has to follow copyColmapDatabase; before that, matched.db could be
  // missing or left from an earlier run.
  const auto threads = colmapMatchingChoice(pipeline, runner.settings, matched).threads;
  if (rig && !runner.catalog().supportsRigs(runner.glogFolder(log))) {
    // This COLMAP knows nothing of rigs, so the pairs are worked out from the rig configuration
    // and the overlap and handed over as a file.
    const auto pairs = work / rigMatchPairsFileName;
    writeRigMatchPairs(pipeline.imageFolder, *pipeline.rigConfigPath, overlap, pairs);
    auto arguments = matchesImporterArguments(matched, pairs);
    // The importer's list is built without a thread count, so it is added here; matcherArguments
    // takes the count as a parameter.
    arguments.insert(arguments.end(), {"--FeatureMatching.num_threads", std::to_string(threads)});
    report(progress, message, 0.1);
    runner.runColmapCommand(arguments, activity, log, progress);
  } else {
    // Built without a tree first, because loopDetectionVocabTree reads this list to see whether
    // loop detection lacks one. With no tree the list is used unchanged.
    auto arguments = matcherArguments(matched, pipeline, runner.settings, threads);
    if (const auto tree =
            loopDetectionVocabTree(runner, arguments, matched, pipeline, work, log, progress, threads)) {
      arguments = withVocabTree(std::move(arguments), *tree);
    }
    // Reported after the tree, which uses the stretch from 0.05 to 0.1, so its message gives way
    // to the matching message where the activity begins.
    report(progress, message, 0.1);
    runner.runColmapCommand(arguments, activity, log, progress);
  }
  report(progress, "Feature matching complete", 1.0);

  records::SFMMatchingMetadata metadata;
  metadata.exportedAt = records::iso8601Now();
  metadata.matchingConfigurationVersion = 3;
  metadata.features = features;
  metadata.featureRestoreFingerprint = features.fingerprint();
  metadata.databasePath = matched.string();
  // A rig is recorded as not exhaustive whatever the setting says. In the same way, the overlap
  // setting is recorded only for a rig; flat input gets a fixed 4, so changing that setting leaves
  // its record the same.
  metadata.exhaustiveMatchingEnabled = rig ? false : runner.settings.useExhaustiveMatching;
  metadata.sphericalSequentialMatchingOverlap = rig ? overlap : 4;
  return metadata;
}

}  // namespace nimbrel::colmap
