// Every step's state from the records on disk, the paths they name and the current settings.
// The model keeps no memory of a step's result: after each task and each change that can
// affect a step, the refresh derives the states again.
#include <algorithm>
#include <functional>

#include "app/base/diagnostics.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"
#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

namespace {

using Case = WorkspaceStepState::Case;

// A record that cannot be read or does not decode counts as missing: its step runs again. One
// that is there but unreadable says why in the log.
template <typename Record>
std::optional<Record> loadRecord(const fs::path& file,
                                 Record (*fromJson)(const nlohmann::json&)) {
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  try {
    return fromJson(records::readRecordFile(file));
  } catch (const std::exception& failure) {
    base::writeDiagnostic("Step record " + file.string() + " not read: " + failure.what());
    return std::nullopt;
  }
}

bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::int64_t normalisedOverlap(std::int64_t stored) {
  return stored == 6 || stored == 8 ? stored : 4;
}

}  // namespace

void NimbrelStudioModel::setSfmStepEntries(SfMStepKind step, WorkspaceStepState state,
                                           double stepProgress, const std::string& message) {
  SfMStepStateMap states = sfmStepStates_;
  states[step] = std::move(state);
  setSfmStepStates(std::move(states));
  SfMStepProgressMap progressMap = sfmStepProgress_;
  progressMap[step] = stepProgress;
  setSfmStepProgress(std::move(progressMap));
  SfMStepTextMap texts = sfmStepStatusMessages_;
  texts[step] = message;
  setSfmStepStatusMessages(std::move(texts));
  SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
  elapsed[step] = std::nullopt;
  setSfmStepElapsedSeconds(std::move(elapsed));
}

void NimbrelStudioModel::refreshWorkspaceState() {
  if (isAnyWorkspaceTaskRunning()) return;
  if (!outputFolder_) {
    resetWorkspaceState("Choose a workspace to begin.");
    return;
  }
  const fs::path workspace = *outputFolder_;
  std::optional<records::ExtractionSettingsSnapshot> snapshot = currentExtractionSettings();
  if (!snapshot) {
    resetWorkspaceState(inputPath_ ? inputAnalysis_.message
                                  : missingInputMessage_.value_or("Choose an input for this workspace."));
    return;
  }

  // Image preparation.
  const fs::path extracted = workspace / records::extractedFolderName;
  auto extraction = loadRecord(extracted / records::extractionMetadataFileName,
                               &records::extractionMetadataFromJson);
  setExtractionMetadata(extraction);
  if (!extraction) {
    setExtractionState(WorkspaceStepState::missing());
    setExtractionProgress(0);
    setExtractionStatusMessage(inputAnalysis_.isSupported ? "Images folder is empty"
                                                          : inputAnalysis_.message);
  } else if (extraction->settingsFingerprint == snapshot->fingerprint() &&
             extraction->outputsExist()) {
    setExtractionState(WorkspaceStepState::valid());
    setExtractionProgress(1);
    setExtractionStatusMessage("Extracted ready");
  } else {
    setExtractionState(WorkspaceStepState::stale());
    setExtractionProgress(0);
    setExtractionStatusMessage("Extracted does not match current input/settings");
  }
  setExtractionEstimatedRemainingSeconds(std::nullopt);
  extractionStartedAt_.reset();
  const bool extractionValid = extractionState_.state == Case::valid;

  // Cloud upload package.
  if (extractionValid) {
    refreshCloudUploadState(workspace);
  } else {
    resetCloudUploadState();
  }

  // May switch to local mode, whose observer runs a whole refresh of its own first.
  fallBackToLocalReconstructionIfNeeded();

  const fs::path sfmFolder = workspace / records::sfmFolderName;
  const std::string backend(records::rawValue(settings_.sfmBackend.value));

  // Feature extraction.
  auto features = loadRecord(sfmFolder / records::sfmFeatureMetadataFileName,
                             &records::sfmFeatureMetadataFromJson);
  setSfmFeatureMetadata(features);
  auto featuresMatch = [&](const records::SFMFeatureMetadata& f) {
    if (!extractionValid) return false;
    if (!extractionMetadata_ || f.extractionFingerprint != extractionMetadata_->settingsFingerprint) {
      return false;
    }
    if (f.backend != backend) return false;
    records::ColmapPipelineInput input = records::colmapPipelineInputFromFeatureMetadata(f);
    if (input.rigConfigPath && f.featureConfigurationVersion != std::optional<std::int64_t>(2)) {
      return false;
    }
    bool masksUsed = f.maskInSfMEnabled.value_or(f.maskFolder.has_value());
    if (settings_.maskInSfM ? masksUsed != input.maskFolder.has_value() : masksUsed) return false;
    if (isSphericalColmapMaxAvailable()) {
      if (f.sphericalColmapMaxEnabled.value_or(false) != settings_.sphericalColmapMaxEnabled)
        return false;
    } else if (f.sphericalColmapMaxEnabled.value_or(false)) {
      return false;
    }
    if (!featureSensitivityMatches(f)) return false;
    return f.outputsExist();
  };
  if (!features) {
    setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::missing(), 0,
                      extractionValid ? "Ready for feature extraction" : "Extract images first");
  } else if (featuresMatch(*features)) {
    setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::valid(), 1,
                      "Feature extraction complete");
  } else {
    setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::stale(), 0,
                      "Feature extraction does not match current extraction/backend");
  }
  const bool featuresValid = sfmStepStates_[SfMStepKind::features].state == Case::valid;

  // Feature matching.
  auto matching = loadRecord(sfmFolder / records::sfmMatchingMetadataFileName,
                             &records::sfmMatchingMetadataFromJson);
  setSfmMatchingMetadata(matching);
  auto matchingMatches = [&](const records::SFMMatchingMetadata& t) {
    if (!featuresValid) return false;
    if (!extractionMetadata_ ||
        t.features.extractionFingerprint != extractionMetadata_->settingsFingerprint) {
      return false;
    }
    if (t.features.backend != backend) return false;
    if (t.matchingConfigurationVersion != 3) return false;
    records::ColmapPipelineInput input = records::colmapPipelineInputFromFeatureMetadata(t.features);
    if (t.exhaustiveMatchingEnabled != expectedExhaustiveMatching(input)) return false;
    if (normalisedOverlap(t.sphericalSequentialMatchingOverlap) !=
        4 + 2 * expectedSphericalOverlapIndex(input)) {
      return false;
    }
    if (!sfmFeatureMetadata_ || t.featureRestoreFingerprint != sfmFeatureMetadata_->fingerprint()) {
      return false;
    }
    if (!t.features.outputsExist()) return false;
    return isRegularFile(t.databasePath);
  };
  if (!matching) {
    setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::missing(), 0,
                      featuresValid ? "Ready for feature matching" : "Run feature extraction first");
  } else if (matchingMatches(*matching)) {
    setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::valid(), 1,
                      "Feature matching complete");
  } else {
    setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::stale(), 0,
                      "Feature matching does not match current features/settings");
  }

  // Sparse model and the SfM as a whole.
  auto sfm = loadRecord(sfmFolder / records::sfmMetadataFileName, &records::sfmMetadataFromJson);
  setSfmMetadata(sfm);
  const bool sfmMatches = sfm && sfmOutputsMatchCurrentSettings(*sfm);
  if (sfmMatches && !features && !matching) {
    // A result from before the step records existed: its steps count as done.
    setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::valid(), 1,
                      "Feature extraction complete");
    setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::valid(), 1,
                      "Feature matching complete");
  }
  const bool matchingValid = sfmStepStates_[SfMStepKind::matching].state == Case::valid;
  if (!sfm) {
    setSummary(std::nullopt);
    setSparseFolder(std::nullopt);
    setProgress(0);
    setStatusMessage(extractionValid ? "Ready for SFM" : "Extract images first");
    setSfmElapsedSeconds(std::nullopt);
    setSfmStepEntries(SfMStepKind::sparseModel, WorkspaceStepState::missing(), 0,
                      matchingValid ? "Ready for sparse model" : "Run feature matching first");
  } else if (sfmMatches && matchingValid) {
    setSummary(sfm->summary);
    setSparseFolder(records::standardizedPath(sfm->summary.sparseFolder));
    setProgress(1);
    setStatusMessage("SFM ready");
    setSfmStepEntries(SfMStepKind::sparseModel, WorkspaceStepState::valid(), 1,
                      "Sparse model complete");
  } else {
    setSummary(std::nullopt);
    setSparseFolder(std::nullopt);
    setProgress(0);
    setStatusMessage("SFM does not match current extraction/backend/settings");
    setSfmElapsedSeconds(std::nullopt);
    setSfmStepEntries(SfMStepKind::sparseModel, WorkspaceStepState::stale(), 0,
                      "Sparse model does not match current SFM settings");
  }
  updateSfMState();

  // The splat result.
  if (sfmState_.state == Case::valid && sfmMetadata_) {
    restoreSplatStateFromLatestRun(workspace, *sfmMetadata_);
  } else {
    resetSplatState();
  }
}

void NimbrelStudioModel::resetWorkspaceState(const std::string& message) {
  stopMemoryMonitor(MemoryMonitor::extraction);
  stopMemoryMonitor(MemoryMonitor::sfm);
  stopMemoryMonitor(MemoryMonitor::splat);
  setExtractionState(WorkspaceStepState::missing());
  setSfmState(WorkspaceStepState::missing());
  setExtractionMetadata(std::nullopt);
  setSfmFeatureMetadata(std::nullopt);
  setSfmMatchingMetadata(std::nullopt);
  setSfmMetadata(std::nullopt);
  setSummary(std::nullopt);
  setSparseFolder(std::nullopt);
  setExtractionProgress(0);
  setProgress(0);
  setSfmElapsedSeconds(std::nullopt);
  for (SfMStepKind step : records::allSfMStepKinds) {
    // Each readiness text reads the steps reset before it.
    setSfmStepEntries(step, WorkspaceStepState::missing(), 0, sfmStepReadinessMessage(step));
  }
  setExtractionStatusMessage(message);
  setExtractionEstimatedRemainingSeconds(std::nullopt);
  extractionStartedAt_.reset();
  setStatusMessage("Ready");
  resetCloudUploadState();
  resetSplatState();
}

void NimbrelStudioModel::resetCloudUploadState() {
  setCloudUploadState(WorkspaceStepState::missing());
  setCloudUploadMetadata(std::nullopt);
  setCloudUploadZipFile(std::nullopt);
  setCloudUploadProgress(0);
  setCloudUploadStatusMessage("Ready");
}

void NimbrelStudioModel::refreshCloudUploadState(const Path& workspace) {
  auto record = loadRecord(workspace / records::cloudUploadFolderName /
                               records::cloudUploadMetadataFileName,
                           &records::cloudUploadMetadataFromJson);
  if (!record) {
    resetCloudUploadState();
    setCloudUploadStatusMessage("Ready to prepare upload zip");
    return;
  }
  setCloudUploadMetadata(record);
  if (extractionMetadata_ && record->extractionFingerprint == extractionMetadata_->settingsFingerprint &&
      isDirectory(record->imageFolder) && isRegularFile(record->zipFile)) {
    setCloudUploadState(WorkspaceStepState::valid());
    setCloudUploadProgress(1);
    setCloudUploadStatusMessage("Upload zip ready");
    setCloudUploadZipFile(records::standardizedPath(record->zipFile));
  } else {
    setCloudUploadState(WorkspaceStepState::stale());
    setCloudUploadProgress(0);
    setCloudUploadStatusMessage("Cloud upload zip does not match current extraction");
    setCloudUploadZipFile(std::nullopt);
  }
}

bool NimbrelStudioModel::sfmOutputsMatchCurrentSettings(const records::SFMMetadata& sfm) const {
  if (extractionState_.state != Case::valid) return false;
  if (!extractionMetadata_ || sfm.extractionFingerprint != extractionMetadata_->settingsFingerprint) {
    return false;
  }
  if (sfm.backend != records::rawValue(settings_.sfmBackend.value)) return false;
  if (sfm.summary.globalMappingEnabled != settings_.useGlobalMapping) return false;
  bool exhaustive = isExhaustiveMatchingAvailable() && settings_.useExhaustiveMatching;
  if (sfm.summary.exhaustiveMatchingEnabled != exhaustive) return false;
  return sfm.outputsExist();
}

void NimbrelStudioModel::updateSfMState() {
  if (runningSfMStep_) {
    setSfmState(WorkspaceStepState::running());
    return;
  }
  auto stateOf = [this](SfMStepKind step) {
    auto entry = sfmStepStates_.find(step);
    return entry == sfmStepStates_.end() ? WorkspaceStepState::missing() : entry->second;
  };
  if (stateOf(SfMStepKind::sparseModel).state == Case::valid) {
    setSfmState(WorkspaceStepState::valid());
    return;
  }
  for (SfMStepKind step : records::allSfMStepKinds) {
    if (stateOf(step).state == Case::failed) {
      setSfmState(stateOf(step));
      return;
    }
  }
  for (SfMStepKind step : records::allSfMStepKinds) {
    if (stateOf(step).state == Case::stale) {
      setSfmState(WorkspaceStepState::stale());
      return;
    }
  }
  setSfmState(WorkspaceStepState::missing());
}

void NimbrelStudioModel::resetSplatProgressDetails() {
  setSplatConversionPhase(std::nullopt);
  setSplatCurrentIteration(0);
  setSplatTotalIterations(0);
  setSplatLiveCount(std::nullopt);
  setSplatEstimatedRemainingSeconds(std::nullopt);
  setIsStopAndExportRequested(false);
  splatTrainingStartedAt_.reset();
}

void NimbrelStudioModel::resetSplatState() {
  stopMemoryMonitor(MemoryMonitor::splat);
  setSplatState(SplatWorkflowState::idle());
  setSplatSummary(std::nullopt);
  setSplatFile(std::nullopt);
  setSplatSpzFile(std::nullopt);
  setSplatRadFile(std::nullopt);
  setConversionProgress(0);
  setConversionStatusMessage("Ready");
  resetSplatProgressDetails();
}

void NimbrelStudioModel::restoreSplatStateFromLatestRun(const Path& workspace,
                                                        const records::SFMMetadata& sfm) {
  // The run that matches what a run started now would use.
  const trainer::SplatConversionConfig config = currentSplatConversionConfig();
  std::optional<trainer::SplatMetadata> run = trainer::findLatestSplatRun(
      workspace, sfm, config.totalIterations, config.maxSplats, config.maxImageResolution,
      config.alignToFirstImage);
  if (!run) {
    resetSplatState();
    return;
  }
  publishSplatResult(run->summary, config.totalIterations);
  splatTrainingStartedAt_.reset();
}

void NimbrelStudioModel::publishSplatResult(const trainer::SplatConversionSummary& summary,
                                            std::int64_t totalIterations) {
  setSplatSummary(summary);
  setSplatFile(records::standardizedPath(summary.plyFile));
  setSplatSpzFile(summary.spzFile && !summary.spzFile->empty()
                      ? std::optional<Path>(records::standardizedPath(*summary.spzFile))
                      : std::nullopt);
  setSplatRadFile(summary.radFile && !summary.radFile->empty()
                      ? std::optional<Path>(records::standardizedPath(*summary.radFile))
                      : std::nullopt);
  setConversionProgress(1);
  setConversionStatusMessage("Splat conversion complete");
  setSplatConversionPhase(trainer::SplatConversionPhase::complete);
  setSplatCurrentIteration(summary.iterationsCompleted);
  setSplatTotalIterations(totalIterations);
  setSplatLiveCount(summary.outputSplatCount);
  setSplatEstimatedRemainingSeconds(std::nullopt);
  setIsStopAndExportRequested(false);
  splatTrainingStartedAt_.reset();
  setSplatState(SplatWorkflowState::complete());
}

}  // namespace nimbrel::model
