// The yes/no questions the window asks before it enables an action or offers an option, read
// from the model's state at the moment of the call; nothing here is stored.
#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"

namespace nimbrel::model {

namespace {

using Case = WorkspaceStepState::Case;

bool isVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::sphericalVideo ||
         kind == InputKind::mixedFolder;
}
bool isStandardVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::mixedFolder;
}
bool isExhaustiveMatchingKind(InputKind kind) {
  return kind == InputKind::imageFolder || isStandardVideoKind(kind);
}

}  // namespace

bool NimbrelStudioModel::isAnyWorkspaceTaskRunning() const {
  return extractionTask_ || sfmTask_ || cloudUploadTask_ || conversionTask_ || runAllTask_ ||
         localReconstructionTask_;
}

bool NimbrelStudioModel::hasSupportedInput() const {
  return inputPath_.has_value() && inputAnalysis_.isSupported;
}

bool NimbrelStudioModel::isSphericalInput() const {
  return inputAnalysis_.containsSphericalVideo ||
         inputAnalysis_.kind == InputKind::preparedSphericalFolder;
}

bool NimbrelStudioModel::hasStandardVideoInput() const {
  return isStandardVideoKind(inputAnalysis_.kind);
}

bool NimbrelStudioModel::isSphericalColmapMaxAvailable() const {
  return settings_.superUserModeEnabled && inputAnalysis_.containsSphericalVideo &&
         isVideoKind(inputAnalysis_.kind);
}

bool NimbrelStudioModel::isHighFeatureSensitivityAvailable() const {
  return !inputAnalysis_.containsSphericalVideo && isStandardVideoKind(inputAnalysis_.kind);
}

bool NimbrelStudioModel::isExhaustiveMatchingAvailable() const {
  return !inputAnalysis_.containsSphericalVideo && isExhaustiveMatchingKind(inputAnalysis_.kind);
}

bool NimbrelStudioModel::isVideoDurationCapAvailable() const {
  return settings_.superUserModeEnabled && isVideoKind(inputAnalysis_.kind);
}

bool NimbrelStudioModel::isCloudReconstructionInput() const {
  switch (inputAnalysis_.kind) {
    case InputKind::imageFolder:
    case InputKind::standardVideo:
    case InputKind::sphericalVideo:
    case InputKind::preparedSphericalFolder: return inputAnalysis_.isSupported;
    case InputKind::mixedFolder: return isSphericalInput();
    case InputKind::none:
    case InputKind::image:
    case InputKind::unsupported: return false;
  }
  return false;
}

std::optional<std::string> NimbrelStudioModel::cloudImageLimitMessage() const {
  if (!isCloudReconstructionInput() || extractionState_.state != Case::valid || !extractionMetadata_) {
    return std::nullopt;
  }
  const records::ExtractionMetadata& record = *extractionMetadata_;
  if (!record.settings.superUserModeEnabled) return std::nullopt;
  std::int64_t count = record.copiedImageCount + record.extractedFrameCount;
  std::int64_t limit = record.settings.sphericalSize < 1600 ? 14400 : 7200;
  if (count > limit) return std::string("Number of images exceed the max limit");
  return std::nullopt;
}

bool NimbrelStudioModel::canExtractImages() const {
  return inputPath_ && outputFolder_ && inputAnalysis_.isSupported && !isAnyWorkspaceTaskRunning() &&
         extractionState_.state != Case::valid;
}

bool NimbrelStudioModel::canRunAllSteps() const {
  if (!outputFolder_ || !inputPath_ || !inputAnalysis_.isSupported) return false;
  if (isAnyWorkspaceTaskRunning()) return false;
  if (settings_.reconstructionMode.value != ReconstructionMode::local) return false;
  if (sfmBackendUnavailableMessage()) return false;
  return extractionState_.state != Case::valid || sfmState_.state != Case::valid ||
         splatState_.state != SplatWorkflowState::Case::complete;
}

bool NimbrelStudioModel::canRunLocalReconstruction() const {
  if (settings_.reconstructionMode.value != ReconstructionMode::local) return false;
  if (!outputFolder_ || !inputPath_ || !inputAnalysis_.isSupported) return false;
  if (extractionState_.state != Case::valid) return false;
  if (isAnyWorkspaceTaskRunning()) return false;
  if (sfmBackendUnavailableMessage()) return false;
  if (sfmState_.state != Case::valid) return true;
  return colmapDatasetFolders().has_value() &&
         splatState_.state != SplatWorkflowState::Case::complete;
}

bool NimbrelStudioModel::canRunSfM() const {
  return outputFolder_ && extractionMetadata_ && extractionState_.state == Case::valid &&
         !sfmBackendUnavailableMessage();
}

bool NimbrelStudioModel::canRunSfMStep(SfMStepKind step) const {
  if (!canRunSfM() || isAnyWorkspaceTaskRunning()) return false;
  auto isValid = [this](SfMStepKind kind) {
    auto entry = sfmStepStates_.find(kind);
    return entry != sfmStepStates_.end() && entry->second.state == Case::valid;
  };
  switch (step) {
    case SfMStepKind::features: return true;
    case SfMStepKind::matching: return isValid(SfMStepKind::features) && sfmFeatureMetadata_;
    case SfMStepKind::sparseModel: return isValid(SfMStepKind::matching) && sfmMatchingMetadata_;
  }
  return false;
}

bool NimbrelStudioModel::canRunSplatConversion() const {
  return sfmState_.state == Case::valid && splatState_.state != SplatWorkflowState::Case::complete &&
         !isAnyWorkspaceTaskRunning() && colmapDatasetFolders().has_value();
}

bool NimbrelStudioModel::canOpenSparseModelInColmap() const {
  return sfmState_.state == Case::valid && colmapExecutablePath_ && summary_;
}

void NimbrelStudioModel::requestSfMStep(SfMStepKind step) {
  if (!canRunSfMStep(step)) {
    showError(sfmStepBlockedMessage(step));
    return;
  }
  if (sfmTaskStarter_) sfmTaskStarter_({step});
}

std::optional<std::string> NimbrelStudioModel::sfmBackendUnavailableMessage() const {
  if (settings_.sfmBackend.value == SfMBackend::apple) {
    return std::string("This structure-from-motion backend is not available on this computer.");
  }
  if (!colmapExecutablePath_) return std::string("COLMAP not found.");
  return std::nullopt;
}

std::string NimbrelStudioModel::sfmStepBlockedMessage(SfMStepKind step) const {
  if (extractionState_.state != Case::valid) return "Extract images before running SFM.";
  if (auto backend = sfmBackendUnavailableMessage()) return *backend;
  switch (step) {
    case SfMStepKind::features: return "Feature extraction is not ready to run.";
    case SfMStepKind::matching: return "Run feature extraction before feature matching.";
    case SfMStepKind::sparseModel: return "Run feature matching before building the sparse model.";
  }
  return {};
}

std::string NimbrelStudioModel::sfmStepReadinessMessage(SfMStepKind step) const {
  auto isValid = [this](SfMStepKind kind) {
    auto entry = sfmStepStates_.find(kind);
    return entry != sfmStepStates_.end() && entry->second.state == Case::valid;
  };
  switch (step) {
    case SfMStepKind::features:
      return extractionState_.state == Case::valid ? "Ready for feature extraction"
                                                   : "Extract images first";
    case SfMStepKind::matching:
      return isValid(SfMStepKind::features) ? "Ready for feature matching"
                                            : "Run feature extraction first";
    case SfMStepKind::sparseModel:
      return isValid(SfMStepKind::matching) ? "Ready for sparse model" : "Run feature matching first";
  }
  return {};
}

std::optional<trainer::ColmapDatasetFolders> NimbrelStudioModel::colmapDatasetFolders() const {
  if (sfmState_.state != Case::valid || !sfmMetadata_) return std::nullopt;
  const records::ExportSummary& s = sfmMetadata_->summary;
  trainer::ColmapDatasetFolders folders;
  folders.sparseFolder = records::standardizedPath(s.sparseFolder);
  folders.imageFolder = records::standardizedPath(s.imageFolder);
  if (s.maskFolder) folders.maskFolder = records::standardizedPath(*s.maskFolder);
  return folders;
}

bool NimbrelStudioModel::expectedExhaustiveMatching(const records::ColmapPipelineInput& input) const {
  return isExhaustiveMatchingAvailable() && settings_.useExhaustiveMatching && !input.rigConfigPath;
}

bool NimbrelStudioModel::expectedHighFeatureSensitivity(
    const records::ColmapPipelineInput& input) const {
  return isHighFeatureSensitivityAvailable() && settings_.useHighFeatureSensitivity &&
         !input.rigConfigPath &&
         (input.flatInputKind == records::ColmapFlatInputKind::videoFrames ||
          input.flatInputKind == records::ColmapFlatInputKind::mixed);
}

bool NimbrelStudioModel::featureSensitivityMatches(const records::SFMFeatureMetadata& features) const {
  records::ColmapPipelineInput input = records::colmapPipelineInputFromFeatureMetadata(features);
  if (input.rigConfigPath) return true;
  if (input.flatInputKind != records::ColmapFlatInputKind::videoFrames &&
      input.flatInputKind != records::ColmapFlatInputKind::mixed) {
    return true;
  }
  return features.highFeatureSensitivityEnabled.has_value() &&
         *features.highFeatureSensitivityEnabled == expectedHighFeatureSensitivity(input);
}

int NimbrelStudioModel::expectedSphericalOverlapIndex(const records::ColmapPipelineInput& input) const {
  if (!input.rigConfigPath || !settings_.superUserModeEnabled) return 0;
  switch (settings_.sphericalSequentialMatchingOverlap) {
    case records::SphericalSequentialMatchingOverlap::four: return 0;
    case records::SphericalSequentialMatchingOverlap::six: return 1;
    case records::SphericalSequentialMatchingOverlap::eight: return 2;
  }
  return 0;
}

}  // namespace nimbrel::model
