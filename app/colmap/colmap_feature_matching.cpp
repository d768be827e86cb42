#include "app/colmap/colmap_feature_matching.h"

#include "app/base/file_system.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_memory_budget.h"
#include "app/colmap/rig_match_pairs.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

void report(const tasks::ProgressHandler& progress, const std::string& text, double value) {
  if (progress) progress(text, value);
}

}  // namespace

records::SFMMatchingMetadata runColmapFeatureMatching(ColmapSfMRunner& runner,
                                                      const records::SFMFeatureMetadata& features,
                                                      const tasks::ProgressHandler& progress) {
  const fs::path database = features.databasePath;
  const fs::path work = features.workFolder;
  const auto matched = work / "matched.db";
  if (base::existsWithoutFollowingLinks(matched)) fs::remove_all(matched);
  report(progress, "Preparing matched database", 0.05);
  fs::copy_file(database, matched);

  const auto pipeline = records::colmapPipelineInputFromFeatureMetadata(features);
  const fs::path log = features.colmapLogPath;
  const bool rig = isRigInput(pipeline);
  const auto overlap = static_cast<std::int64_t>(runner.settings.sphericalSequentialMatchingOverlap);
  const auto message = "COLMAP matching " + std::to_string(pipeline.imageCount) +
                       (rig ? " rig frames" : " images");
  report(progress, message, 0.1);
  const ColmapCommandActivity activity{message, 0.1, 0.96, rig ? 600.0 : 360.0};
  const auto threads = colmapMatchingChoice(pipeline, runner.settings, matched).threads;
  if (rig && !runner.catalog().supportsRigs(runner.glogFolder(log))) {
    const auto pairs = work / rigMatchPairsFileName;
    writeRigMatchPairs(pipeline.imageFolder, *pipeline.rigConfigPath, overlap, pairs);
    auto arguments = matchesImporterArguments(matched, pairs);
    arguments.insert(arguments.end(), {"--FeatureMatching.num_threads", std::to_string(threads)});
    runner.runColmapCommand(arguments, activity, log, progress);
  } else {
    runner.runColmapCommand(matcherArguments(matched, pipeline, runner.settings, threads), activity,
                            log, progress);
  }
  report(progress, "Feature matching complete", 1.0);

  records::SFMMatchingMetadata metadata;
  metadata.exportedAt = records::iso8601Now();
  metadata.matchingConfigurationVersion = 3;
  metadata.features = features;
  metadata.featureRestoreFingerprint = features.fingerprint();
  metadata.databasePath = matched.string();
  metadata.exhaustiveMatchingEnabled = rig ? false : runner.settings.useExhaustiveMatching;
  metadata.sphericalSequentialMatchingOverlap = rig ? overlap : 4;
  return metadata;
}

}  // namespace nimbrel::colmap
