// Every step's state from the records on disk, the paths they name and the current settings.
// The model keeps no memory of a step's result beyond the last read of its records: after each
// task the refresh reads them again, and after each change that can affect a step it derives the
// states again and publishes them (workspace_reads.cpp).
#include <algorithm>
#include <functional>

#include "app/model/step_state_derivation.h"

#include "app/base/diagnostics.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/readiness.h"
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
  // The error_code form of exists gives false instead of throwing when the path cannot be
  // examined, so that case ends as a missing record without a log line.
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  try {
    // Reading and decoding both happen inside the try, so broken JSON and a record whose fields do
    // not fit end the same way: one line in the log and no record.
    return fromJson(records::readRecordFile(file));
  } catch (const std::exception& failure) {
    base::writeDiagnostic("Step record " + file.string() + " not read: " + failure.what());
    return std::nullopt;
  }
}

// With the error_code form, a path that is empty, gone or cannot be examined gives false and no
// exception, so a bad path in a record makes its step stale and does not stop the read.
bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A folder standing where the file should be gives false too.
bool isRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Maps a stored overlap to one of the three values the matching check can expect: 6 and 8 stay as
// they are, and anything else, such as 0, 5 or 10, counts as 4.
std::int64_t normalisedOverlap(std::int64_t stored) {
  return stored == 6 || stored == 8 ? stored : 4;
}

}  // namespace

// Each map is copied from the state, changed at one key and handed back through its setter, so the
// other steps' entries survive. The step's elapsed time is emptied as well, so a caller that wants
// a time shown must set it after this call, as publishWorkspaceStepStates does.
void NimbrelStudioModel::setSfmStepEntries(SfMStepKind step, WorkspaceStepState state,
                                           double stepProgress, const std::string& message) {
  SfMStepStateMap states = state_.sfmStepStates;
  states[step] = std::move(state);
  setSfmStepStates(std::move(states));
  SfMStepProgressMap progressMap = state_.sfmStepProgress;
  progressMap[step] = stepProgress;
  setSfmStepProgress(std::move(progressMap));
  SfMStepTextMap texts = state_.sfmStepStatusMessages;
  texts[step] = message;
  setSfmStepStatusMessages(std::move(texts));
  SfMStepElapsedMap elapsed = state_.sfmStepElapsedSeconds;
  elapsed[step] = std::nullopt;
  setSfmStepElapsedSeconds(std::move(elapsed));
}

// Takes the records in step order and checks the paths a record names right after loading it, so
// each presence flag belongs to the record beside it. One unreadable record does not stop the
// rest. The cancel checks stand outside loadRecord on purpose: inside it, the catch could turn a
// cancellation into a missing record.
WorkspaceRecordsOnDisk readWorkspaceRecords(const fs::path& workspace,
                                            const trainer::SplatConversionConfig& splatRun,
                                            const tasks::CancelToken& cancel) {
  WorkspaceRecordsOnDisk onDisk;
  cancel.throwIfCancelled();
  const fs::path extracted = workspace / records::extractedFolderName;
  onDisk.extraction = loadRecord(extracted / records::extractionMetadataFileName,
                                 &records::extractionMetadataFromJson);
  // The record is tested first, so a missing one gives false without being dereferenced.
  onDisk.extractionOutputsExist = onDisk.extraction && onDisk.extraction->outputsExist();

  cancel.throwIfCancelled();
  onDisk.cloudUpload = loadRecord(workspace / records::cloudUploadFolderName /
                                      records::cloudUploadMetadataFileName,
                                  &records::cloudUploadMetadataFromJson);
  if (onDisk.cloudUpload) {
    onDisk.cloudUploadImageFolderExists = isDirectory(onDisk.cloudUpload->imageFolder);
    onDisk.cloudUploadZipFileExists = isRegularFile(onDisk.cloudUpload->zipFile);
  }

  const fs::path sfmFolder = workspace / records::sfmFolderName;
  cancel.throwIfCancelled();
  onDisk.features = loadRecord(sfmFolder / records::sfmFeatureMetadataFileName,
                               &records::sfmFeatureMetadataFromJson);
  onDisk.featureOutputsExist = onDisk.features && onDisk.features->outputsExist();
  cancel.throwIfCancelled();
  onDisk.matching = loadRecord(sfmFolder / records::sfmMatchingMetadataFileName,
                               &records::sfmMatchingMetadataFromJson);
  if (onDisk.matching) {
    // The matching record carries its own copy of the feature record it was made from. That copy
    // may differ from onDisk.features, so its outputs are checked separately.
    onDisk.matchedFeatureOutputsExist = onDisk.matching->features.outputsExist();
    onDisk.matchingDatabaseExists = isRegularFile(onDisk.matching->databasePath);
  }
  cancel.throwIfCancelled();
  onDisk.sfm = loadRecord(sfmFolder / records::sfmMetadataFileName, &records::sfmMetadataFromJson);
  // The scan for splat runs needs the SfM record as an argument, so it is skipped without one. It
  // is also the one part of the read that depends on trainer settings: after a change to any of
  // the four values passed here the folder must be read again, since deriving anew from the same
  // records would keep the old run.
  if (onDisk.sfm) {
    onDisk.sfmOutputsExist = onDisk.sfm->outputsExist();
    cancel.throwIfCancelled();
    onDisk.latestSplatRun = trainer::findLatestSplatRun(
        workspace, *onDisk.sfm, splatRun.totalIterations, splatRun.maxSplats,
        splatRun.maxImageResolution, splatRun.alignToFirstImage);
  }
  cancel.throwIfCancelled();
  onDisk.durations = records::readStepDurations(workspace);
  return onDisk;
}

// Works down the steps in order, because each verdict feeds the next: the images decide the cloud
// package and the features, the features decide the matching, and the matching decides the sparse
// model. At each step no record means missing, a record that passes its checks means valid, and
// any other record means stale. Stale images therefore make an existing later record stale as
// well.
WorkspaceStepStates deriveWorkspaceStepStates(const WorkspaceRecordsOnDisk& onDisk,
                                              const WorkspaceSettings& settings,
                                              const InputAnalysis& input,
                                              const std::string& extractionFingerprint) {
  WorkspaceStepStates states;

  // Image preparation.
  const std::optional<records::ExtractionMetadata>& extraction = onDisk.extraction;
  if (!extraction) {
    states.extractionState = WorkspaceStepState::missing();
    states.extractionProgress = 0;
    // Unsupported input explains itself with its own message in place of the empty folder text.
    states.extractionStatusMessage = input.isSupported ? "Images folder is empty" : input.message;
  } else if (extraction->settingsFingerprint == extractionFingerprint &&
             onDisk.extractionOutputsExist) {
    states.extractionState = WorkspaceStepState::valid();
    states.extractionProgress = 1;
    states.extractionStatusMessage = "Extracted ready";
  } else {
    // Reached when the fingerprint differs, and also when it matches but the extracted files are
    // no longer all there.
    states.extractionState = WorkspaceStepState::stale();
    states.extractionProgress = 0;
    states.extractionStatusMessage = "Extracted does not match current input/settings";
  }
  // When this is true the extraction record is present, which is what lets the code below
  // dereference it without testing again.
  const bool extractionValid = states.extractionState.state == Case::valid;

  // Cloud upload package.
  if (extractionValid) {
    if (!onDisk.cloudUpload) {
      states.cloudUploadStatusMessage = "Ready to prepare upload zip";
    } else if (onDisk.cloudUpload->extractionFingerprint == extraction->settingsFingerprint &&
               onDisk.cloudUploadImageFolderExists && onDisk.cloudUploadZipFileExists) {
      states.cloudUploadState = WorkspaceStepState::valid();
      states.cloudUploadProgress = 1;
      states.cloudUploadStatusMessage = "Upload zip ready";
      states.cloudUploadZipFile = records::standardizedPath(onDisk.cloudUpload->zipFile);
    } else {
      // The progress and the zip path keep their defaults here, so a zip made from other images is
      // not offered as the current one.
      states.cloudUploadState = WorkspaceStepState::stale();
      states.cloudUploadStatusMessage = "Cloud upload zip does not match current extraction";
    }
  }

  // The records are compared by the backend's raw text, so the setting is converted once for the
  // three checks below.
  const std::string backend(records::rawValue(settings.sfmBackend.value));
  // Every later step was made from the prepared images the extraction record names.
  auto fromCurrentImages = [&](const std::string& fingerprint) {
    return extractionValid && fingerprint == extraction->settingsFingerprint;
  };

  // Feature extraction.
  auto featuresMatch = [&](const records::SFMFeatureMetadata& f) {
    // The first check that fails makes the feature step stale. The settings are compared with what
    // the record says was used, so changing a setting back to its earlier value makes the step
    // valid again without a run.
    if (!fromCurrentImages(f.extractionFingerprint)) return false;
    if (f.backend != backend) return false;
    records::ColmapPipelineInput pipeline = records::colmapPipelineInputFromFeatureMetadata(f);
    // A record with a rig configuration must carry exactly version 2. An absent version compares
    // unequal to 2, so it is stale too. Without a rig the version is not looked at.
    if (pipeline.rigConfigPath && f.featureConfigurationVersion != std::optional<std::int64_t>(2)) {
      return false;
    }
    // A record without the mask flag counts as masked when it names a mask folder. With the
    // setting on, masks must have been used exactly when the pipeline has a mask folder, so a run
    // without masks stays valid if there was no folder. With the setting off, a run that used
    // masks is stale.
    bool masksUsed = f.maskInSfMEnabled.value_or(f.maskFolder.has_value());
    if (settings.maskInSfM ? masksUsed != pipeline.maskFolder.has_value() : masksUsed) return false;
    // Where the option is available, the record's flag must equal the setting, and an absent flag
    // means off. Where it is not, the setting is ignored: a setting left on does not make a run
    // without the option stale, but a run that used it is.
    if (isSphericalColmapMaxAvailable(settings, input)) {
      if (f.sphericalColmapMaxEnabled.value_or(false) != settings.sphericalColmapMaxEnabled) {
        return false;
      }
    } else if (f.sphericalColmapMaxEnabled.value_or(false)) {
      return false;
    }
    if (!featureSensitivityMatches(settings, input, f)) return false;
    return onDisk.featureOutputsExist;
  };
  if (!onDisk.features) {
    states.features = {WorkspaceStepState::missing(), 0,
                       extractionValid ? "Ready for feature extraction" : "Extract images first"};
  } else if (featuresMatch(*onDisk.features)) {
    states.features = {WorkspaceStepState::valid(), 1, "Feature extraction complete"};
  } else {
    states.features = {WorkspaceStepState::stale(), 0,
                       "Feature extraction does not match current extraction/backend"};
  }
  const bool featuresValid = states.features.state.state == Case::valid;

  // Feature matching.
  auto matchingMatches = [&](const records::SFMMatchingMetadata& t) {
    // Matching builds on the features, so it cannot be valid while the feature step is missing or
    // stale, even if its own files are all there.
    if (!featuresValid) return false;
    if (!fromCurrentImages(t.features.extractionFingerprint)) return false;
    if (t.features.backend != backend) return false;
    // Exactly version 3 is accepted; a record with a lower or a higher number is stale.
    if (t.matchingConfigurationVersion != 3) return false;
    records::ColmapPipelineInput pipeline =
        records::colmapPipelineInputFromFeatureMetadata(t.features);
    if (t.exhaustiveMatchingEnabled != expectedExhaustiveMatching(settings, input, pipeline)) {
      return false;
    }
    // The expected overlap comes from an index: 0 gives 4, 1 gives 6 and 2 gives 8. A stored 6
    // matches index 1, since 4 + 2 * 1 = 6, and a stored 0 is read as 4 and so matches index 0.
    if (normalisedOverlap(t.sphericalSequentialMatchingOverlap) !=
        4 + 2 * expectedSphericalOverlapIndex(settings, pipeline)) {
      return false;
    }
    // Ties the matching to the feature record now on disk. If the features were extracted again
    // and their fingerprint changed, the old matching becomes stale although both records may fit
    // the settings.
    if (!onDisk.features || t.featureRestoreFingerprint != onDisk.features->fingerprint()) {
      return false;
    }
    if (!onDisk.matchedFeatureOutputsExist) return false;
    return onDisk.matchingDatabaseExists;
  };
  if (!onDisk.matching) {
    states.matching = {WorkspaceStepState::missing(), 0,
                       featuresValid ? "Ready for feature matching" : "Run feature extraction first"};
  } else if (matchingMatches(*onDisk.matching)) {
    states.matching = {WorkspaceStepState::valid(), 1, "Feature matching complete"};
  } else {
    states.matching = {WorkspaceStepState::stale(), 0,
                       "Feature matching does not match current features/settings"};
  }

  // Sparse model and the SfM as a whole.
  const std::optional<records::SFMMetadata>& sfm = onDisk.sfm;
  // Compares the SfM record's own fields and summary with the settings and leaves the feature and
  // matching records out. That is why an SfM result can be judged when neither of those records
  // exists.
  auto sfmMatches = [&](const records::SFMMetadata& m) {
    if (!fromCurrentImages(m.extractionFingerprint)) return false;
    if (m.backend != backend) return false;
    if (m.summary.globalMappingEnabled != settings.useGlobalMapping) return false;
    // The exhaustive setting counts only where the input allows it, so a setting left on for other
    // input expects false here.
    bool exhaustive = isExhaustiveMatchingAvailable(input) && settings.useExhaustiveMatching;
    if (m.summary.exhaustiveMatchingEnabled != exhaustive) return false;
    return onDisk.sfmOutputsExist;
  };
  const bool sfmValid = sfm && sfmMatches(*sfm);
  // Both step records must be absent. If just one is left, say the features without the matching,
  // this is false, the matching stays missing, and the sparse model below becomes stale although
  // its own record fits.
  states.sfmResultCompletesEarlierSteps = sfmValid && !onDisk.features && !onDisk.matching;
  const bool matchingValid =
      states.sfmResultCompletesEarlierSteps || states.matching.state.state == Case::valid;
  if (!sfm) {
    states.sfmProgress = 0;
    states.sfmStatusMessage = extractionValid ? "Ready for SFM" : "Extract images first";
    states.sparseModel = {WorkspaceStepState::missing(), 0,
                          matchingValid ? "Ready for sparse model" : "Run feature matching first"};
  } else if (sfmValid && matchingValid) {
    // The summary and the sparse folder are filled in this branch alone, so a stale result leaves
    // them empty.
    states.summary = sfm->summary;
    states.sparseFolder = records::standardizedPath(sfm->summary.sparseFolder);
    states.sfmProgress = 1;
    states.sfmStatusMessage = sfmReadyMessage;
    // A fallback text recorded by the run takes the place of the usual line, so the user can see
    // it.
    states.sparseModel = {WorkspaceStepState::valid(), 1,
                          sfm->summary.mappingFallback.value_or("Sparse model complete")};
  } else {
    // An SfM record that fits the settings also ends here when the matching before it is not
    // valid.
    states.sfmProgress = 0;
    states.sfmStatusMessage = "SFM does not match current extraction/backend/settings";
    states.sparseModel = {WorkspaceStepState::stale(), 0,
                          "Sparse model does not match current SFM settings"};
  }
  // The two states set to valid below change this map only. states.features and states.matching
  // keep what their own records say, and publishing writes the completed rows over them.
  std::map<SfMStepKind, WorkspaceStepState> stepStates = {
      {SfMStepKind::features, states.features.state},
      {SfMStepKind::matching, states.matching.state},
      {SfMStepKind::sparseModel, states.sparseModel.state}};
  if (states.sfmResultCompletesEarlierSteps) {
    stepStates[SfMStepKind::features] = WorkspaceStepState::valid();
    stepStates[SfMStepKind::matching] = WorkspaceStepState::valid();
  }
  // No step is given a failed state in this function, so the outcome here is valid, stale or
  // missing. The splat run is passed on only for valid, which keeps a run made from an outdated
  // SfM result from being shown.
  states.sfmState = sfmStateFromSteps(stepStates);

  // The splat result: the run made from this SfM result with the current trainer settings.
  if (states.sfmState.state == Case::valid && sfm) states.splatRun = onDisk.latestSplatRun;
  return states;
}

WorkspaceStepState sfmStateFromSteps(const std::map<SfMStepKind, WorkspaceStepState>& steps) {
  // The map is const and may lack a step, so an absent entry is read as missing; an empty map
  // therefore gives missing overall.
  auto stateOf = [&steps](SfMStepKind step) {
    auto entry = steps.find(step);
    return entry == steps.end() ? WorkspaceStepState::missing() : entry->second;
  };
  if (stateOf(SfMStepKind::sparseModel).state == Case::valid) return WorkspaceStepState::valid();
  for (SfMStepKind step : records::allSfMStepKinds) {
    // This loop finishes before the one for stale starts, so a failure in a later step wins over
    // an earlier stale one: features stale and matching failed gives failed. The step's own state
    // is returned, which keeps whatever it carries, while stale is built afresh.
    if (stateOf(step).state == Case::failed) return stateOf(step);
  }
  for (SfMStepKind step : records::allSfMStepKinds) {
    if (stateOf(step).state == Case::stale) return WorkspaceStepState::stale();
  }
  return WorkspaceStepState::missing();
}

// Writes the records and the states into the model step by step. Both arguments must come from the
// same read, since the metadata is taken from onDisk and the verdicts on it from states.
void NimbrelStudioModel::publishWorkspaceStepStates(const WorkspaceRecordsOnDisk& onDisk,
                                                    const WorkspaceStepStates& states,
                                                    std::int64_t splatTotalIterations) {
  // Must come first: keptFor looks the times up in stepDurations_, and would otherwise use those
  // of the previous read.
  stepDurations_ = onDisk.durations;
  // A valid step shows how long its run took, when that run was timed.
  auto keptFor = [this](const char* step, bool valid, const auto& record) -> std::optional<double> {
    if (!valid || !record) return std::nullopt;
    // The record's export time is part of the lookup, so that a time is tied to the run that wrote
    // the record and not just to the step.
    return keptStepDuration(step, record->exportedAt);
  };

  // Image preparation.
  setExtractionMetadata(onDisk.extraction);
  setExtractionState(states.extractionState);
  setExtractionProgress(states.extractionProgress);
  setExtractionStatusMessage(states.extractionStatusMessage);
  setExtractionEstimatedRemainingSeconds(std::nullopt);
  setExtractionElapsedSeconds(keptFor(records::extractionStepName,
                                      states.extractionState.state == Case::valid, onDisk.extraction));
  extraction_.forgetStartTime();

  // Cloud upload package.
  if (states.extractionState.state != Case::valid) {
    resetCloudUploadState();
  } else if (!onDisk.cloudUpload) {
    // The reset comes before the message because it writes "Ready" itself and would overwrite the
    // text set here.
    resetCloudUploadState();
    setCloudUploadStatusMessage(states.cloudUploadStatusMessage);
  } else {
    setCloudUploadMetadata(onDisk.cloudUpload);
    setCloudUploadState(states.cloudUploadState);
    setCloudUploadProgress(states.cloudUploadProgress);
    setCloudUploadStatusMessage(states.cloudUploadStatusMessage);
    setCloudUploadZipFile(states.cloudUploadZipFile);
  }

  // May switch to local mode, whose observer runs a whole refresh of its own first; the mode is
  // no part of the states below.
  fallBackToLocalReconstructionIfNeeded();

  // The SfM steps.
  setSfmFeatureMetadata(onDisk.features);
  setSfmStepEntries(SfMStepKind::features, states.features.state, states.features.progress,
                    states.features.message);
  setSfmMatchingMetadata(onDisk.matching);
  setSfmStepEntries(SfMStepKind::matching, states.matching.state, states.matching.progress,
                    states.matching.message);
  setSfmMetadata(onDisk.sfm);
  if (states.sfmResultCompletesEarlierSteps) {
    // Written after the rows from the step records so that these win. Both records are absent in
    // this case, so keptFor finds no time for either row.
    setSfmStepEntries(SfMStepKind::features, WorkspaceStepState::valid(), 1,
                      "Feature extraction complete");
    setSfmStepEntries(SfMStepKind::matching, WorkspaceStepState::valid(), 1,
                      "Feature matching complete");
  }
  setSummary(states.summary);
  setSparseFolder(states.sparseFolder);
  setProgress(states.sfmProgress);
  setStatusMessage(states.sfmStatusMessage);
  // A valid sparse model keeps the times its steps took.
  if (states.sparseModel.state.state != Case::valid) setSfmElapsedSeconds(std::nullopt);
  setSfmStepEntries(SfMStepKind::sparseModel, states.sparseModel.state, states.sparseModel.progress,
                    states.sparseModel.message);
  // Has to follow the last setSfmStepEntries call, because each of those empties its step's time.
  // validStep reads the states just published and not the derived ones, so it sees the completed
  // rows as well.
  SfMStepElapsedMap elapsed = state_.sfmStepElapsedSeconds;
  auto validStep = [this](SfMStepKind step) {
    const auto found = state_.sfmStepStates.find(step);
    return found != state_.sfmStepStates.end() && found->second.state == Case::valid;
  };
  elapsed[SfMStepKind::features] =
      keptFor(records::featuresStepName, validStep(SfMStepKind::features), onDisk.features);
  elapsed[SfMStepKind::matching] =
      keptFor(records::matchingStepName, validStep(SfMStepKind::matching), onDisk.matching);
  elapsed[SfMStepKind::sparseModel] =
      keptFor(records::sparseModelStepName, validStep(SfMStepKind::sparseModel), onDisk.sfm);
  setSfmStepElapsedSeconds(std::move(elapsed));
  sfm_.updateState();

  // The splat result.
  if (states.splatRun) {
    splat_.publishResult(states.splatRun->summary, splatTotalIterations);
  } else {
    // Also taken when the SfM is not valid, so a result published earlier does not stay on show.
    splat_.clearResult(true);
  }
}

// Forgets the published workspace and stops the three memory monitors before the steps are
// cleared. The message goes to the image step alone; the SfM gets its own text.
void NimbrelStudioModel::resetWorkspaceState(const std::string& message) {
  reads_.publishedWorkspace.reset();
  stopMemoryMonitor(MemoryMonitor::extraction);
  stopMemoryMonitor(MemoryMonitor::sfm);
  stopMemoryMonitor(MemoryMonitor::splat);
  // Each step's owner clears its own; the SfM's readiness texts read the images' state, so the
  // image step goes first.
  extraction_.clear(message);
  sfm_.clear(SfMStepKind::features, "Ready");
  resetCloudUploadState();
  splat_.clearResult(true);
}

// Covers the same five fields that publishWorkspaceStepStates fills from a package record. A field
// added there needs a reset here too, or the old package's value would remain after the images
// change.
void NimbrelStudioModel::resetCloudUploadState() {
  setCloudUploadState(WorkspaceStepState::missing());
  setCloudUploadMetadata(std::nullopt);
  setCloudUploadZipFile(std::nullopt);
  setCloudUploadProgress(0);
  setCloudUploadStatusMessage("Ready");
}

void NimbrelStudioModel::clearLaterStepsForNewImages() {
  // The transaction lives until the function returns, so all three clears happen within it.
  const StateTransaction clearing(*this);
  // The files are the preparation's to replace.
  sfm_.clear(SfMStepKind::features, "Extract images first");
  splat_.clearResult(false);
  resetCloudUploadState();
}

// Leaves the images, the cloud package and the SfM steps untouched, as a new SfM result affects
// only what comes after it.
void NimbrelStudioModel::clearSplatResultForNewSfM() { splat_.clearResult(true); }

void NimbrelStudioModel::recordStepDuration(const char* step, const std::string& exportedAt,
                                            double seconds) {
  // Written as !(seconds >= 0) because that also turns away NaN, which a test for seconds < 0
  // would let through. A time of 0 is kept. An empty export time is refused because the time could
  // not be tied to a record.
  if (!state_.outputFolder || exportedAt.empty() || !(seconds >= 0)) return;
  records::StepDuration duration{exportedAt, seconds};
  // The map in memory is set before the file is written, so the time can be shown even if the
  // write fails. It lasts until the next publish, which replaces the map with what was read from
  // disk.
  stepDurations_[step] = duration;
  try {
    records::writeStepDuration(*state_.outputFolder, step, std::move(duration));
  } catch (const std::exception& failure) {
    // A lost time is only logged, so a failed write does not make the finished step fail.
    base::writeDiagnostic(std::string("The time of ") + step + " was not kept: " + failure.what());
  }
}

std::optional<double> NimbrelStudioModel::keptStepDuration(const char* step,
                                                           const std::string& exportedAt) const {
  return records::stepDurationOf(stepDurations_, step, exportedAt);
}

}  // namespace nimbrel::model
