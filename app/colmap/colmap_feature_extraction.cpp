/*
 * Turns prepared images into a COLMAP feature database and the record that later steps start from.
 * Input is prepared or taken from the override, then staged as a rig or as flat images, and only
 * then are a new work folder and its log created for the commands. Whether the input is a rig is
 * settled once, early on, and steers the staging, the progress range, the extra rig command and
 * several recorded flags. The record is filled last, so it is returned only after the commands
 * have succeeded.
 */
#include "app/colmap/colmap_feature_extraction.h"

#include <fstream>

#include "app/base/file_system.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_memory_budget.h"
#include "app/colmap/colmap_input_preparation.h"
#include "app/colmap/colmap_pipeline_staging.h"
#include "app/input-prep/sfm_image_staging.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

// An empty handler is allowed and simply hears nothing.
void report(const tasks::ProgressHandler& progress, const std::string& text, double value) {
  if (progress) progress(text, value);
}

// One spherical record is enough to treat the whole input as a rig; without a manifest the input
// is flat.
bool hasSphericalRecords(const records::PreparedInput& prepared) {
  if (!prepared.sphericalManifest) return false;
  for (const auto& record : prepared.sphericalManifest->records) {
    if (record.isSpherical) return true;
  }
  return false;
}

}  // namespace

fs::path freshColmapWorkFolder(const fs::path& outputFolder) {
  // The check does not follow links, so a link whose target is gone still counts as taken and the
  // next number is tried.
  return outputFolder / base::firstFreeName("colmap-work", [&](const std::string& name) {
           return base::existsWithoutFollowingLinks(outputFolder / name);
         });
}

records::SFMFeatureMetadata runColmapFeatureExtraction(ColmapSfMRunner& runner,
                                                       const std::string& extractionFingerprint,
                                                       records::SfMBackend backend,
                                                       const tasks::ProgressHandler& progress,
                                                       const ColmapInputPreparer& prepare) {
  const auto& settings = runner.settings;
  const auto& output = settings.outputFolder;

  records::PreparedInput prepared;
  // Kept for the flat branch below, where input prepared in this call is treated differently from
  // input handed in.
  const bool preparedHere = !settings.preparedInputOverride;
  if (preparedHere) {
    report(progress, "Preparing input", 0.01);
    prepared = prepare ? prepare(runner, progress) : prepareColmapInput(runner, progress);
  } else {
    prepared = *settings.preparedInputOverride;
  }

  const bool rig = hasSphericalRecords(prepared);
  records::ColmapPipelineInput pipeline;
  // A COLMAP without rig commands (3.8) maps the 360 views as separate cameras; asked once here
  // and again by the later steps from the same help text.
  const bool colmapSupportsRigs = rig && runner.catalog().supportsRigs(output);
  if (rig) {
    report(progress, "Preparing COLMAP rig", 0.08);
    pipeline = stageColmapPipelineInput(prepared, output, colmapSupportsRigs, runner.cancelToken);
  } else {
    // Input prepared in this call already lies in the output folder and is used as it stands. An
    // override may come from elsewhere, so it is staged into the output folder first.
    const auto staged =
        preparedHere ? prepared : inputprep::stageSfMInput(prepared, output, runner.cancelToken);
    pipeline = flatColmapPipelineInput(staged, countDirectRegularFiles(staged.maskFolder));
  }

  // Chosen only after preparation and staging, so a failure in those leaves no empty work folder
  // behind to push the next run to a higher number.
  const auto work = freshColmapWorkFolder(output);
  fs::create_directories(work);
  const auto database = work / "features.db";
  const auto mapperRoot = work / "sparse";
  const auto log = work / "colmap.log";
  fs::create_directories(mapperRoot);
  // The temporary stream closes at the end of the statement, so the first line is written before
  // COLMAP's output follows it.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << colmapLogFirstLine;
  if (runner.logHandler) runner.logHandler("Full COLMAP log: " + log.string() + "\n");

  const auto message =
      "COLMAP extracting features from " + std::to_string(pipeline.imageCount) + " images";
  report(progress, message, 0.1);
  const auto threads = colmapMemoryPlan(pipeline, settings).extraction.threads;
  // A rig's extraction ends at 0.78, which leaves room for the configuring reported at 0.82; flat
  // input has no such command and runs on to 0.94.
  runner.runColmapCommand(featureExtractorArguments(database, pipeline, settings, threads),
                          ColmapCommandActivity{message, 0.1, rig ? 0.78 : 0.94, 180}, log, progress);
  if (rig && colmapSupportsRigs) {
    report(progress, "COLMAP configuring rig", 0.82);
    // Comes after extraction because the configurator works on the images already entered in the
    // database. It changes features.db itself, so matching later copies a database with the rigs
    // in it.
    runner.runColmapCommand(rigConfiguratorArguments(database, *pipeline.rigConfigPath),
                            std::nullopt, log, {});
  }
  report(progress, "Feature extraction complete", 1.0);

  records::SFMFeatureMetadata metadata;
  metadata.exportedAt = records::iso8601Now();
  metadata.featureConfigurationVersion = 2;
  metadata.extractionFingerprint = extractionFingerprint;
  metadata.backend = std::string(records::rawValue(backend));
  metadata.workFolder = work.string();
  metadata.databasePath = database.string();
  metadata.mapperOutputRoot = mapperRoot.string();
  metadata.colmapLogPath = log.string();
  metadata.originalInputPath = prepared.originalInputPath.string();
  metadata.imageFolder = pipeline.imageFolder.string();
  if (pipeline.maskFolder) metadata.maskFolder = pipeline.maskFolder->string();
  if (pipeline.rigConfigPath) metadata.rigConfigPath = pipeline.rigConfigPath->string();
  metadata.imageCount = pipeline.imageCount;
  metadata.useSequentialMatching = pipeline.useSequentialMatching;
  metadata.useSingleCamera = pipeline.useSingleCamera;
  metadata.isSphericalVideo = pipeline.isSphericalVideo;
  metadata.virtualViewCount = pipeline.virtualViewCount;
  metadata.maskCount = pipeline.maskCount;
  // These counts describe the preparation, so they come from the prepared input and not from the
  // staged pipeline input used above.
  metadata.copiedImageCount = prepared.copiedImageCount;
  metadata.extractedFrameCount = prepared.extractedFrameCount;
  metadata.sourceVideoCount = prepared.sourceVideoCount;
  metadata.videoInputMode = std::string(records::rawValue(prepared.videoInputMode));
  // The setting alone is not enough: without a staged mask folder the record says no masks were
  // used.
  metadata.maskInSfMEnabled = settings.maskInSfMEnabled && pipeline.maskFolder.has_value();
  metadata.sphericalColmapMaxEnabled = rig ? settings.sphericalColmapMaxEnabled : false;
  // Recorded only where the setting applies: a rig or a set of plain images gets false even when
  // the setting is on.
  metadata.highFeatureSensitivityEnabled =
      !rig && isVideoLikeInput(pipeline) && settings.useHighFeatureSensitivity;
  metadata.preparedWarnings = prepared.warnings;
  metadata.colmapWarnings = pipeline.warnings;
  return metadata;
}

}  // namespace nimbrel::colmap
