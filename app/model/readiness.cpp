// The yes/no questions the window asks before it enables an action or offers an option, read
// from the model's state record as it stands at the call; nothing here is stored.
#include "app/model/readiness.h"

#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"

namespace nimbrel::model {

namespace {

using Case = WorkspaceStepState::Case;

// A mixed folder counts as video here, while a prepared spherical folder does not.
bool isVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::sphericalVideo ||
         kind == InputKind::mixedFolder;
}
// A mixed folder passes even when it holds spherical video, so callers that must rule that out
// test containsSphericalVideo themselves.
bool isStandardVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::mixedFolder;
}
bool isExhaustiveMatchingKind(InputKind kind) {
  return kind == InputKind::imageFolder || isStandardVideoKind(kind);
}

// A step with no entry in the map counts as not valid. Using find keeps the lookup from adding
// one.
bool isStepValid(const ModelState& model, SfMStepKind step) {
  auto entry = model.sfmStepStates.find(step);
  return entry != model.sfmStepStates.end() && entry->second.state == Case::valid;
}

}  // namespace

bool hasSupportedInput(const ModelState& model) {
  return model.inputPath.has_value() && model.inputAnalysis.isSupported;
}

// The kind is tested as well as the flag, so a prepared folder counts as spherical even when no
// spherical video was found in it.
bool isSphericalInput(const InputAnalysis& input) {
  return input.containsSphericalVideo || input.kind == InputKind::preparedSphericalFolder;
}

bool hasStandardVideoInput(const InputAnalysis& input) { return isStandardVideoKind(input.kind); }

// The kind test matters beside the flag: a prepared spherical folder is spherical input but not a
// video kind, so it never gets this option.
bool isSphericalColmapMaxAvailable(const WorkspaceSettings& settings, const InputAnalysis& input) {
  return settings.superUserModeEnabled && input.containsSphericalVideo && isVideoKind(input.kind);
}

// One spherical video is enough to withdraw the option, so a mixed folder qualifies only while it
// has none.
bool isHighFeatureSensitivityAvailable(const InputAnalysis& input) {
  return !input.containsSphericalVideo && isStandardVideoKind(input.kind);
}

bool isExhaustiveMatchingAvailable(const InputAnalysis& input) {
  return !input.containsSphericalVideo && isExhaustiveMatchingKind(input.kind);
}

// Unlike the two options above, this one stays available for spherical video, but only in super
// user mode.
bool isVideoDurationCapAvailable(const WorkspaceSettings& settings, const InputAnalysis& input) {
  return settings.superUserModeEnabled && isVideoKind(input.kind);
}

bool isCloudReconstructionInput(const InputAnalysis& input) {
  switch (input.kind) {
    case InputKind::imageFolder:
    case InputKind::standardVideo:
    case InputKind::sphericalVideo:
    case InputKind::preparedSphericalFolder: return input.isSupported;
    // A mixed folder is not of the prepared kind, so this comes down to whether it contains
    // spherical video.
    case InputKind::mixedFolder: return isSphericalInput(input);
    case InputKind::none:
    case InputKind::image:
    case InputKind::unsupported: return false;
  }
  // Reached only if kind holds a value outside the listed enumerators. Leaving out a default label
  // lets the compiler point out a newly added kind.
  return false;
}

// Returns no message both when the count is within the limit and when there is no valid extraction
// to count, so an empty result does not prove that images exist.
std::optional<std::string> cloudImageLimitMessage(const ModelState& model) {
  if (!isCloudReconstructionInput(model.inputAnalysis) ||
      model.extractionState.state != Case::valid || !model.extractionMetadata) {
    return std::nullopt;
  }
  const records::ExtractionMetadata& record = *model.extractionMetadata;
  // This reads the settings recorded with the extraction, not the current ones, because they
  // describe the images being counted. Changing a setting afterwards does not alter the answer.
  if (!record.settings.superUserModeEnabled) return std::nullopt;
  std::int64_t count = record.copiedImageCount + record.extractedFrameCount;
  // A sphericalSize of 1599 allows 14400 images and 1600 allows 7200. The limit itself still
  // passes: at size 1600, 7200 images give no message and 7201 do.
  std::int64_t limit = record.settings.sphericalSize < 1600 ? 14400 : 7200;
  if (count > limit) return std::string("Number of images exceed the max limit");
  return std::nullopt;
}

// A valid extraction blocks another one, so its state has to leave valid before this can be true
// again.
bool canExtractImages(const ModelState& model) {
  return model.inputPath && model.outputFolder && model.inputAnalysis.isSupported &&
         !model.isAnyWorkspaceTaskRunning && !model.isReadingWorkspace &&
         model.extractionState.state != Case::valid;
}

bool canRunAllSteps(const ModelState& model) {
  if (!model.outputFolder || !model.inputPath || !model.inputAnalysis.isSupported) return false;
  if (model.isAnyWorkspaceTaskRunning || model.isReadingWorkspace) return false;
  if (model.settings.reconstructionMode.value != ReconstructionMode::local) return false;
  if (sfmBackendUnavailableMessage(model)) return false;
  // At least one of the three stages must be unfinished, otherwise there is nothing left to run.
  // Extraction may be that stage, which is why it is not required to be valid here.
  return model.extractionState.state != Case::valid || model.sfmState.state != Case::valid ||
         model.splatState.state != SplatWorkflowState::Case::complete;
}

bool canRunLocalReconstruction(const ModelState& model) {
  if (model.settings.reconstructionMode.value != ReconstructionMode::local) return false;
  if (!model.outputFolder || !model.inputPath || !model.inputAnalysis.isSupported) return false;
  // Unlike canRunAllSteps, this starts from images already extracted.
  if (model.extractionState.state != Case::valid) return false;
  if (model.isAnyWorkspaceTaskRunning) return false;
  if (sfmBackendUnavailableMessage(model)) return false;
  // With SfM unfinished there is work to do whatever the splat state says. Once it is valid, only
  // the splat stage can remain, and that needs the dataset folders of the finished SfM run.
  if (model.sfmState.state != Case::valid) return true;
  return colmapDatasetFolders(model).has_value() &&
         model.splatState.state != SplatWorkflowState::Case::complete;
}

// Covers what all SfM steps share. Running tasks are not considered here; canRunSfMStep adds that
// test and the order of the steps.
bool canRunSfM(const ModelState& model) {
  return model.outputFolder && model.extractionMetadata &&
         model.extractionState.state == Case::valid && !sfmBackendUnavailableMessage(model);
}

// Each later step needs its predecessor both marked valid and backed by metadata. The step's own
// state is not consulted, so a finished step can be run again.
bool canRunSfMStep(const ModelState& model, SfMStepKind step) {
  if (!canRunSfM(model) || model.isAnyWorkspaceTaskRunning) return false;
  switch (step) {
    case SfMStepKind::features: return true;
    case SfMStepKind::matching:
      return isStepValid(model, SfMStepKind::features) && model.sfmFeatureMetadata;
    case SfMStepKind::sparseModel:
      return isStepValid(model, SfMStepKind::matching) && model.sfmMatchingMetadata;
  }
  return false;
}

// The folder lookup comes last because it builds paths, which is skipped when one of the plain
// state tests already fails. It also requires the SfM metadata, which the valid state alone does
// not guarantee.
bool canRunSplatConversion(const ModelState& model) {
  return model.sfmState.state == Case::valid &&
         model.splatState.state != SplatWorkflowState::Case::complete &&
         !model.isAnyWorkspaceTaskRunning && colmapDatasetFolders(model).has_value();
}

bool canOpenSparseModelInColmap(const ModelState& model) {
  return model.sfmState.state == Case::valid && model.colmapExecutablePath && model.summary;
}

// The readiness questions use this as a yes/no test: a message means blocked, nullopt means the
// backend can be used. The backend choice is tested first, so a COLMAP path makes no difference
// when the apple backend is selected.
std::optional<std::string> sfmBackendUnavailableMessage(const ModelState& model) {
  if (model.settings.sfmBackend.value == SfMBackend::apple) {
    return std::string("This structure-from-motion backend is not available on this computer.");
  }
  if (!model.colmapExecutablePath) return std::string("COLMAP not found.");
  return std::nullopt;
}

// Picks a text without checking that the step is really blocked, so call it only after
// canRunSfMStep has said no. Causes are tried from the earliest stage on: while images are not
// extracted, an absent COLMAP is not mentioned.
std::string sfmStepBlockedMessage(const ModelState& model, SfMStepKind step) {
  if (model.extractionState.state != Case::valid) return "Extract images before running SFM.";
  if (auto backend = sfmBackendUnavailableMessage(model)) return *backend;
  switch (step) {
    case SfMStepKind::features: return "Feature extraction is not ready to run.";
    case SfMStepKind::matching: return "Run feature extraction before feature matching.";
    case SfMStepKind::sparseModel: return "Run feature matching before building the sparse model.";
  }
  return {};
}

// Looks only at the stage directly before the step. Backend, metadata and running tasks are left
// out, so a "Ready" text does not mean that canRunSfMStep is true.
std::string sfmStepReadinessMessage(const ModelState& model, SfMStepKind step) {
  switch (step) {
    case SfMStepKind::features:
      return model.extractionState.state == Case::valid ? "Ready for feature extraction"
                                                        : "Extract images first";
    case SfMStepKind::matching:
      return isStepValid(model, SfMStepKind::features) ? "Ready for feature matching"
                                                       : "Run feature extraction first";
    case SfMStepKind::sparseModel:
      return isStepValid(model, SfMStepKind::matching) ? "Ready for sparse model"
                                                       : "Run feature matching first";
  }
  return {};
}

// The valid state and the metadata are both required, since the folders come from the summary in
// that metadata. The mask folder stays unset when the run had none.
std::optional<trainer::ColmapDatasetFolders> colmapDatasetFolders(const ModelState& model) {
  if (model.sfmState.state != Case::valid || !model.sfmMetadata) return std::nullopt;
  const records::ExportSummary& s = model.sfmMetadata->summary;
  trainer::ColmapDatasetFolders folders;
  folders.sparseFolder = records::standardizedPath(s.sparseFolder);
  folders.imageFolder = records::standardizedPath(s.imageFolder);
  if (s.maskFolder) folders.maskFolder = records::standardizedPath(*s.maskFolder);
  return folders;
}

// The setting can still be on after the input changed to one that does not offer the option, so
// availability is tested with it. A rig configuration rules exhaustive matching out whatever the
// setting.
bool expectedExhaustiveMatching(const WorkspaceSettings& settings, const InputAnalysis& input,
                                const records::ColmapPipelineInput& pipeline) {
  return isExhaustiveMatchingAvailable(input) && settings.useExhaustiveMatching &&
         !pipeline.rigConfigPath;
}

// Two sources must agree: the analysed input has to offer the option, and the pipeline's flat
// images have to include video frames. A rig configuration turns it off.
bool expectedHighFeatureSensitivity(const WorkspaceSettings& settings, const InputAnalysis& input,
                                    const records::ColmapPipelineInput& pipeline) {
  return isHighFeatureSensitivityAvailable(input) && settings.useHighFeatureSensitivity &&
         !pipeline.rigConfigPath &&
         (pipeline.flatInputKind == records::ColmapFlatInputKind::videoFrames ||
          pipeline.flatInputKind == records::ColmapFlatInputKind::mixed);
}

// Tells whether recorded features still fit the current settings. For example, standard video
// frames without a rig, recorded with high sensitivity off, stop matching once the user turns the
// setting on.
bool featureSensitivityMatches(const WorkspaceSettings& settings, const InputAnalysis& input,
                               const records::SFMFeatureMetadata& features) {
  records::ColmapPipelineInput pipeline = records::colmapPipelineInputFromFeatureMetadata(features);
  // With a rig, and below with flat input that has no video frames, high sensitivity never
  // applies, so whatever was recorded counts as a match.
  if (pipeline.rigConfigPath) return true;
  if (pipeline.flatInputKind != records::ColmapFlatInputKind::videoFrames &&
      pipeline.flatInputKind != records::ColmapFlatInputKind::mixed) {
    return true;
  }
  // A record that does not state its sensitivity cannot be confirmed and counts as a mismatch.
  return features.highFeatureSensitivityEnabled.has_value() &&
         *features.highFeatureSensitivityEnabled ==
             expectedHighFeatureSensitivity(settings, input, pipeline);
}

// Index 0 stands both for overlap four and for the cases where the setting has no effect: no rig
// configuration, or super user mode off.
int expectedSphericalOverlapIndex(const WorkspaceSettings& settings,
                                  const records::ColmapPipelineInput& pipeline) {
  if (!pipeline.rigConfigPath || !settings.superUserModeEnabled) return 0;
  switch (settings.sphericalSequentialMatchingOverlap) {
    case records::SphericalSequentialMatchingOverlap::four: return 0;
    case records::SphericalSequentialMatchingOverlap::six: return 1;
    case records::SphericalSequentialMatchingOverlap::eight: return 2;
  }
  return 0;
}

// ---- The model's members: the same questions about its current state ---------------------------

bool NimbrelStudioModel::isAnyWorkspaceTaskRunning() const {
  // Looks at the task members themselves, while the free functions above read the flag of the same
  // name in the state record. The two have to be kept in step, or actions would be enabled while a
  // task runs.
  return extractionTask_ || sfmTask_ || cloudUploadTask_ || conversionTask_ || runAllTask_ ||
         localReconstructionTask_;
}

// The model:: prefix is needed in these members: inside the class the plain name finds the member,
// which hides the free function of that name.
bool NimbrelStudioModel::hasSupportedInput() const { return model::hasSupportedInput(state_); }
bool NimbrelStudioModel::isSphericalInput() const { return model::isSphericalInput(state_.inputAnalysis); }
bool NimbrelStudioModel::hasStandardVideoInput() const {
  return model::hasStandardVideoInput(state_.inputAnalysis);
}
bool NimbrelStudioModel::isSphericalColmapMaxAvailable() const {
  return model::isSphericalColmapMaxAvailable(state_.settings, state_.inputAnalysis);
}
bool NimbrelStudioModel::isHighFeatureSensitivityAvailable() const {
  return model::isHighFeatureSensitivityAvailable(state_.inputAnalysis);
}
bool NimbrelStudioModel::isExhaustiveMatchingAvailable() const {
  return model::isExhaustiveMatchingAvailable(state_.inputAnalysis);
}
bool NimbrelStudioModel::isVideoDurationCapAvailable() const {
  return model::isVideoDurationCapAvailable(state_.settings, state_.inputAnalysis);
}
bool NimbrelStudioModel::isCloudReconstructionInput() const {
  return model::isCloudReconstructionInput(state_.inputAnalysis);
}
std::optional<std::string> NimbrelStudioModel::cloudImageLimitMessage() const {
  return model::cloudImageLimitMessage(state_);
}
bool NimbrelStudioModel::canExtractImages() const { return model::canExtractImages(state_); }
bool NimbrelStudioModel::canRunAllSteps() const { return model::canRunAllSteps(state_); }
bool NimbrelStudioModel::canRunLocalReconstruction() const {
  return model::canRunLocalReconstruction(state_);
}
bool NimbrelStudioModel::canRunSfM() const { return model::canRunSfM(state_); }
bool NimbrelStudioModel::canRunSfMStep(SfMStepKind step) const {
  return model::canRunSfMStep(state_, step);
}
bool NimbrelStudioModel::canRunSplatConversion() const {
  return model::canRunSplatConversion(state_);
}
bool NimbrelStudioModel::canOpenSparseModelInColmap() const {
  return model::canOpenSparseModelInColmap(state_);
}

// Asks again at the moment of the request, because the state may have changed since the window
// last enabled the action. A refusal shows the reason and starts nothing.
void NimbrelStudioModel::requestSfMStep(SfMStepKind step) {
  if (!canRunSfMStep(step)) {
    showError(sfmStepBlockedMessage(step));
    return;
  }
  // The starter takes a list of steps, here just the one. If no starter is set, an allowed request
  // does nothing.
  if (sfmTaskStarter_) sfmTaskStarter_({step});
}

std::optional<std::string> NimbrelStudioModel::sfmBackendUnavailableMessage() const {
  return model::sfmBackendUnavailableMessage(state_);
}
std::string NimbrelStudioModel::sfmStepBlockedMessage(SfMStepKind step) const {
  return model::sfmStepBlockedMessage(state_, step);
}
std::string NimbrelStudioModel::sfmStepReadinessMessage(SfMStepKind step) const {
  return model::sfmStepReadinessMessage(state_, step);
}
std::optional<trainer::ColmapDatasetFolders> NimbrelStudioModel::colmapDatasetFolders() const {
  return model::colmapDatasetFolders(state_);
}
// Only the pipeline input comes from the caller; settings and input analysis are the current ones.
// The answer for the same pipeline can therefore change when the user edits a setting.
bool NimbrelStudioModel::expectedExhaustiveMatching(const records::ColmapPipelineInput& input) const {
  return model::expectedExhaustiveMatching(state_.settings, state_.inputAnalysis, input);
}
bool NimbrelStudioModel::expectedHighFeatureSensitivity(
    const records::ColmapPipelineInput& input) const {
  return model::expectedHighFeatureSensitivity(state_.settings, state_.inputAnalysis, input);
}
bool NimbrelStudioModel::featureSensitivityMatches(const records::SFMFeatureMetadata& features) const {
  return model::featureSensitivityMatches(state_.settings, state_.inputAnalysis, features);
}
// Needs no input analysis, since the rig path in the pipeline input already decides whether the
// overlap applies.
int NimbrelStudioModel::expectedSphericalOverlapIndex(const records::ColmapPipelineInput& input) const {
  return model::expectedSphericalOverlapIndex(state_.settings, input);
}

}  // namespace nimbrel::model
