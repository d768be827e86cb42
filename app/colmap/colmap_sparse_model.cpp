/*
 * Turns a matched feature database into an exported COLMAP text model and its summary. The
 * mapper's result decides both the model folder and a warning sentence. Flat input then goes
 * through undistortion of images and masks, while rig input goes to the export unchanged. Both
 * paths meet at the text conversion, whose cleaned output supplies the counts in the summary. The
 * steps share one log file and run strictly in order, since each reads the folder the one before
 * it wrote.
 */
#include "app/colmap/colmap_sparse_model.h"

#include <string_view>

#include "app/base/file_system.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_mask_undistortion.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/colmap/text_model_counts.h"
#include "app/colmap/text_model_observations.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

void report(const tasks::ProgressHandler& progress, const std::string& text, double value) {
  if (progress) progress(text, value);
}

constexpr const char* undistortMessage = "COLMAP undistorting images for splat training";
// Starts with a comma because it continues a sentence whose full stop has been removed.
constexpr std::string_view fewPointsFallbackEnding =
    ", so Nimbrel Studio made the model with the incremental mapper.";
constexpr std::string_view failedGlobalFallbackWarning =
    "COLMAP global mapper failed, so Nimbrel Studio retried with the incremental mapper.";

}  // namespace

// The order of the tests matters: both fallback cases set fellBackFromGlobal, so the one that also
// carries a sparse global model must be tested before the general failure text.
std::optional<std::string> mappingWarning(const ColmapMappingRunResult& mapping) {
  if (mapping.mode == ColmapMappingMode::global) {
    return "COLMAP global mapper completed successfully.";
  }
  if (mapping.fellBackFromGlobal && mapping.sparseGlobalModel) {
    auto text = sparseGlobalModelText(*mapping.sparseGlobalModel);
    // Drops the closing full stop so the ending can follow: "...made no 3D points." becomes
    // "...made no 3D points, so Nimbrel Studio made...". The text must not be empty here.
    text.pop_back();
    return text + std::string(fewPointsFallbackEnding);
  }
  if (mapping.fellBackFromGlobal) return std::string(failedGlobalFallbackWarning);
  if (mapping.usedIncrementalBecauseGlobalUnavailable) {
    return "COLMAP global_mapper was not available, so Nimbrel Studio used the incremental mapper.";
  }
  if (mapping.usedIncrementalBecauseGlobalDisabled) {
    return "COLMAP global mapping was disabled, so Nimbrel Studio used the incremental mapper.";
  }
  return std::nullopt;
}

std::optional<std::string> mappingFallbackNote(const ColmapMappingRunResult& mapping) {
  if (!mapping.fellBackFromGlobal) return std::nullopt;
  return mappingWarning(mapping);
}

std::string missingSourceMasksWarning(std::int64_t count) {
  return std::to_string(count) +
         " registered images did not have source masks, so all-white undistorted masks were used "
         "for those Orvane views.";
}

records::ExportSummary runColmapSparseModel(ColmapSfMRunner& runner,
                                            const records::SFMMatchingMetadata& matching,
                                            const tasks::ProgressHandler& progress) {
  const auto& features = matching.features;
  const fs::path matched = matching.databasePath;
  const auto pipeline = records::colmapPipelineInputFromFeatureMetadata(features);
  const fs::path work = features.workFolder;
  const fs::path mapperRoot = features.mapperOutputRoot;
  const fs::path log = features.colmapLogPath;

  recreateDirectory(mapperRoot);
  const auto mapping = runColmapMapping(runner, matched, pipeline, mapperRoot, log, progress);

  // Warnings keep the order of the steps: preparation, feature extraction, rig note, mapping, then
  // missing masks.
  std::vector<std::string> warnings = features.preparedWarnings;
  warnings.insert(warnings.end(), features.colmapWarnings.begin(), features.colmapWarnings.end());
  const bool rig = isRigInput(pipeline);
  if (rig) warnings.push_back(rigExportWarning);
  if (const auto note = mappingWarning(mapping)) warnings.push_back(*note);

  fs::path model;
  fs::path imageFolder;
  std::optional<fs::path> maskFolder;
  std::int64_t maskCount = 0;
  if (!rig) {
    const auto undistorted = work / "undistorted";
    report(progress, undistortMessage, mappingEnd);
    // With masks the bar stops at 0.94 instead of 0.95, leaving room for the mask step before the
    // export reports 0.97.
    runner.runColmapCommand(
        imageUndistorterArguments(pipeline.imageFolder, mapping.modelFolder, undistorted),
        ColmapCommandActivity{undistortMessage, mappingEnd, pipeline.maskFolder ? 0.94 : 0.95, 180}, log,
        progress);
    model = undistorted / "sparse";
    imageFolder = undistorted / "images";
    if (pipeline.maskFolder) {
      // Works from the mapper's model, not the undistorted one, because only the former still
      // holds the lens distortion to be removed from the masks.
      const auto masks = undistortColmapMasks(runner, mapping.modelFolder, pipeline, work, log, progress);
      maskFolder = masks.maskFolder;
      maskCount = masks.maskCount;
      if (masks.missingSourceMaskCount >= 1) {
        warnings.push_back(missingSourceMasksWarning(masks.missingSourceMaskCount));
      }
    }
  } else {
    // Rig images are not resampled, so the summary points at the prepared images and masks
    // themselves.
    model = mapping.modelFolder;
    imageFolder = pipeline.imageFolder;
    maskFolder = pipeline.maskFolder;
    maskCount = pipeline.maskFolder ? pipeline.maskCount : 0;
  }

  // Taken only after mapping and undistortion, so an error in those leaves no new numbered folder
  // behind.
  const auto exportFolder = makeNextSparseFolder(runner.settings.outputFolder);
  report(progress, "Writing COLMAP sparse text", rig ? 0.91 : 0.97);
  runner.runColmapCommand(modelConverterArguments(model, exportFolder), std::nullopt, log, {});
  // The undistorter leaves observations it could not undistort without a position, which COLMAP
  // writes as text but cannot read back: the exported model must open in COLMAP.
  removeObservationsWithoutPosition(exportFolder);
  // Must follow the removal, which can drop points as well as observations: a model with 3 points,
  // one seen only at unplaceable positions, counts 2.
  const auto counts = readTextModelCounts(exportFolder);

  records::ExportSummary summary;
  summary.exportedAt = records::iso8601Now();
  summary.inputPath = features.originalInputPath;
  summary.imageFolder = imageFolder.string();
  if (maskFolder) summary.maskFolder = maskFolder->string();
  summary.maskCount = maskCount;
  summary.sparseFolder = exportFolder.string();
  summary.registeredImageCount = counts.images;
  summary.cameraCount = counts.cameras;
  summary.pointCount = counts.points;
  summary.copiedImageCount = features.copiedImageCount;
  summary.extractedFrameCount = features.extractedFrameCount;
  summary.sourceVideoCount = features.sourceVideoCount;
  summary.videoInputMode = features.videoInputMode;
  summary.isSphericalVideo = pipeline.isSphericalVideo;
  summary.virtualViewCount = pipeline.virtualViewCount;
  summary.pinholeCameraCount = counts.cameras;
  summary.fallbackCameraCount = 0;
  // Records the setting, not the outcome; a run that fell back still has true here, and
  // mappingFallback tells the difference.
  summary.globalMappingEnabled = runner.settings.useGlobalMapping;
  // What matching used, not the setting of this run: the two can differ when the workspace's
  // setting changed after matching.
  summary.exhaustiveMatchingEnabled = matching.exhaustiveMatchingEnabled;
  summary.warnings = warnings;
  summary.mappingFallback = mappingFallbackNote(mapping);
  // Written last, so an export folder whose earlier steps threw holds no summary.
  base::writeFileAtomically(exportFolder / records::exportSummaryFileName,
                               records::encodeRecordText(records::toJson(summary)));
  report(progress, "Export complete", 1.0);
  return summary;
}

}  // namespace nimbrel::colmap
