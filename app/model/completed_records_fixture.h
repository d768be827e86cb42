// Tests and benchmarks only: the records of a workspace whose every step is done for the model's
// current input and settings, with the files they name, and splat runs that match them.
#pragma once

#include <filesystem>
#include <string>

#include "app/base/test_support.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model::testing {

struct CompletedRecords {
  records::ExtractionMetadata extraction;
  records::SFMFeatureMetadata features;
  records::SFMMatchingMetadata matching;
  records::SFMMetadata sfm;

  // Writes the four records (the files they name exist already).
  void write(const std::filesystem::path& workspace) const {
    const std::filesystem::path sfmFolder = workspace / "SFM";
    records::writeExtractionMetadata(extraction, workspace / "Extracted");
    records::writeSFMFeatureMetadata(features, sfmFolder);
    records::writeSFMMatchingMetadata(matching, sfmFolder);
    records::writeSFMMetadata(sfm, sfmFolder);
  }
};

// Creates the folders and files the records name; the records themselves are left unwritten so a
// test can change them first.
inline CompletedRecords completedRecords(const NimbrelStudioModel& model,
                                         const std::filesystem::path& workspace) {
  using base::testing::writeText;
  const std::filesystem::path sfmFolder = workspace / "SFM";
  const std::string fingerprint = model.currentExtractionSettings()->fingerprint();
  CompletedRecords r;
  r.extraction.settings = *model.currentExtractionSettings();
  r.extraction.settingsFingerprint = fingerprint;
  r.extraction.imageFolder = (workspace / "Extracted/images").string();
  r.extraction.copiedImageCount = 30;
  std::filesystem::create_directories(r.extraction.imageFolder);

  r.features.extractionFingerprint = fingerprint;
  r.features.backend = "colmap";
  r.features.workFolder = (sfmFolder / "colmap-work").string();
  r.features.databasePath = (sfmFolder / "colmap-work/database.db").string();
  r.features.imageFolder = r.extraction.imageFolder;
  r.features.copiedImageCount = 30;
  r.features.maskInSfMEnabled = false;
  writeText(r.features.databasePath, "db");

  r.matching.matchingConfigurationVersion = 3;
  r.matching.features = r.features;
  r.matching.featureRestoreFingerprint = r.features.fingerprint();
  r.matching.databasePath = (sfmFolder / "colmap-work/matched.db").string();
  r.matching.exhaustiveMatchingEnabled = true;  // the image folder's default
  writeText(r.matching.databasePath, "db");

  r.sfm.exportedAt = "2026-01-02T03:04:05Z";
  r.sfm.extractionFingerprint = fingerprint;
  r.sfm.backend = "colmap";
  r.sfm.summary.sparseFolder = (sfmFolder / "colmap-work/sparse/0").string();
  r.sfm.summary.imageFolder = (sfmFolder / "colmap-work/dense/images").string();
  r.sfm.summary.globalMappingEnabled = true;
  r.sfm.summary.exhaustiveMatchingEnabled = true;
  for (const char* name : {"cameras.txt", "images.txt", "points3D.txt"}) {
    writeText(std::filesystem::path(r.sfm.summary.sparseFolder) / name, "");
  }
  std::filesystem::create_directories(r.sfm.summary.imageFolder);
  return r;
}

// A run in `runFolder` with the model's current training settings on `sfm`, stopped at 9,000
// steps, its PLY and RAD files made; its record is left unwritten.
inline trainer::SplatMetadata completedSplatRun(const NimbrelStudioModel& model,
                                                const records::SFMMetadata& sfm,
                                                const std::filesystem::path& runFolder,
                                                const std::string& exportedAt) {
  using base::testing::writeText;
  const trainer::SplatConversionConfig config = model.currentSplatConversionConfig();
  trainer::SplatMetadata run;
  run.exportedAt = exportedAt;
  run.trainingSteps = config.totalIterations;
  run.maxSplats = config.maxSplats;
  run.maxImageResolution = config.maxImageResolution;
  run.alignToFirstImage = config.alignToFirstImage;
  run.sfmExportedAt = sfm.exportedAt;
  run.sfmFingerprint = sfm.fingerprint();
  run.summary.splatFolder = runFolder.string();
  run.summary.plyFile = (runFolder / "model.ply").string();
  run.summary.radFile = (runFolder / "model.rad").string();
  run.summary.iterationsCompleted = 9000;
  run.summary.outputSplatCount = 12345;
  writeText(run.summary.plyFile, "ply");
  writeText(*run.summary.radFile, "rad");
  return run;
}

}  // namespace nimbrel::model::testing
