#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/colmap/sparse_model_selection.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/workspace_paths.h"
#include "app/records/extraction_builder.h"
#include "app/records/record_files.h"
#include "app/tasks/caller_thread.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

// How a preparation run ended: its record, a cancellation, or a failure's description.
struct NimbrelStudioModel::ExtractionOutcome {
  std::optional<records::ExtractionMetadata> metadata;
  bool cancelled = false;
  std::string failure;
};

void NimbrelStudioModel::startExtraction() {
  std::optional<records::ExtractionSettingsSnapshot> snapshot = currentExtractionSettings();
  if (!inputPath_ || !outputFolder_ || !snapshot) {
    showError("Choose an input and output workspace.");
    return;
  }
  if (!inputAnalysis_.isSupported) {
    showError(inputAnalysis_.message);
    return;
  }
  if (std::optional<std::string> refusal = workspaceInputRefusal(*inputPath_, *outputFolder_)) {
    showError(*refusal);
    return;
  }

  const fs::path extracted = *outputFolder_ / records::extractedFolderName;
  const fs::path input = *inputPath_;
  const InputKind kind = inputAnalysis_.kind;
  const bool containsSphericalVideo = inputAnalysis_.containsSphericalVideo;

  setExtractionProgress(0);
  extractionStartedAt_ = services_.steadySeconds();
  setExtractionEstimatedRemainingSeconds(std::nullopt);
  setExtractionState(WorkspaceStepState::running());
  setExtractionMetadata(std::nullopt);
  setExtractionStatusMessage("Preparing Extracted");

  setSummary(std::nullopt);
  setSparseFolder(std::nullopt);
  setSfmFeatureMetadata(std::nullopt);
  setSfmMatchingMetadata(std::nullopt);
  setSfmMetadata(std::nullopt);
  setSfmState(WorkspaceStepState::missing());
  for (SfMStepKind step : records::allSfMStepKinds) {
    setSfmStepEntries(step, WorkspaceStepState::missing(), 0, sfmStepReadinessMessage(step));
    SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
    elapsed[step] = std::nullopt;
    setSfmStepElapsedSeconds(elapsed);
  }
  setSplatSummary(std::nullopt);
  setSplatFile(std::nullopt);
  setSplatSpzFile(std::nullopt);
  setSplatRadFile(std::nullopt);
  setSplatState(SplatWorkflowState::idle());
  resetSplatProgressDetails();
  resetCloudUploadState();
  startExtractionMemoryMonitor();

  // The settings of this run are read once, here: a change made while it runs belongs to the
  // next run.
  inputprep::InputPreparationRequest request;
  request.inputPath = input;
  request.outputFolder = extracted;
  request.videoInputMode = records::VideoInputMode::auto_;
  request.maskPeopleIn360 = settings_.maskPeopleIn360;
  request.maskBottomIn360 = settings_.maskBottomIn360;
  request.maskBackgroundInFlatInput =
      hasSupportedInput() && !isSphericalInput() && settings_.maskBackgroundInFlatInput;
  request.preparedSphericalResolutionLimit = settings_.preparedSphericalResolutionLimit;
  request.standardVideoFrameResolutionLimit = settings_.standardVideoFrameResolutionLimit;
  request.standardVideoFramesPerSecond = settings_.standardVideoFramesPerSecond;
  request.sphericalPoseCount = settings_.sphericalPoseCount;
  request.sphericalFramesPerSecond = settings_.sphericalFramesPerSecond;
  request.sharpnessCandidateCount = settings_.sharpnessCandidateCount;
  request.sfmSampleLimit = snapshot->sfmSampleLimit;
  request.applyDurationBudgets = true;
  request.superUserMaximumVideoDurationSeconds = superUserDurationCapSeconds();

  TaskHandlePointer run = beginWorkspaceTask(WorkspaceTask::extraction);
  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox_);
  tasks::ProgressHandler progress = tasks::onCallerThread(
      caller, tasks::ProgressHandler([this, run](const std::string& message, double fraction) {
        handleExtractionProgress(run, fraction, message);
      }));
  services_.runInBackground([mailbox = mailbox_, prepare = services_.prepareInput, run, request,
                             progress, kind, containsSphericalVideo, snapshot = *snapshot,
                             extracted, this] {
    ExtractionOutcome outcome;
    try {
      colmap::recreateDirectory(extracted);
      records::PreparedInput prepared = prepare(request, progress, run->token());
      records::ExtractionMetadata metadata =
          records::makeExtractionMetadata(prepared, kind, containsSphericalVideo, snapshot, extracted);
      records::writeExtractionMetadata(metadata, extracted);
      outcome.metadata = std::move(metadata);
    } catch (const tasks::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      // A failure that follows the user's cancel is the cancel's doing, not a fault to report.
      outcome.cancelled = run->isCancelled();
      outcome.failure = error.what();
    }
    // The mailbox drops this once the model is gone, so `this` is only used while it lives.
    mailbox->post([this, run, outcome] { finishExtraction(run, outcome); });
  });
}

void NimbrelStudioModel::handleExtractionProgress(const TaskHandlePointer& run, double fraction,
                                                  const std::string& message) {
  // A report of a run that is no longer the current one would overwrite a newer state.
  if (!run || extractionTask_ != run) return;
  setExtractionProgress(fraction);
  setExtractionStatusMessage(message);
  if (!extractionStartedAt_) {
    setExtractionEstimatedRemainingSeconds(std::nullopt);
    return;
  }
  double elapsed = services_.steadySeconds() - *extractionStartedAt_;
  double done = std::min(fraction, 0.999);
  if (elapsed >= 2.0 && fraction > 0 && done >= 0.02) {
    setExtractionEstimatedRemainingSeconds(std::max(elapsed * (1 - done) / done, 0.0));
  } else {
    setExtractionEstimatedRemainingSeconds(std::nullopt);
  }
}

void NimbrelStudioModel::finishExtraction(const TaskHandlePointer& run,
                                          const ExtractionOutcome& outcome) {
  // A run that a newer one replaced leaves the published state to the newer one.
  if (extractionTask_ != run) return;
  extractionStartedAt_.reset();
  if (outcome.metadata) {
    setExtractionMetadata(outcome.metadata);
    setExtractionProgress(1.0);
    setExtractionStatusMessage("Extracted ready");
    setExtractionEstimatedRemainingSeconds(std::nullopt);
    setExtractionState(WorkspaceStepState::valid());
    fallBackToLocalReconstructionIfNeeded();
  }
  endWorkspaceTask(WorkspaceTask::extraction, run);
  refreshWorkspaceState();
  stopExtractionMemoryMonitor();
  if (!outcome.metadata) {
    showExtractionOutcome(outcome);
    if (chainRun_) {
      // The chain's own refresh at its end would hide the step's outcome again.
      ExtractionOutcome quiet = outcome;
      outcomeAfterChainRefresh_ = [this, quiet] {
        bool showing = isShowingError_;
        std::string message = errorMessage_;
        showExtractionOutcome(quiet);
        setErrorMessage(message);
        setIsShowingError(showing);
      };
    }
  }
  continueChainAfter(WorkspaceTask::extraction);
}

void NimbrelStudioModel::showExtractionOutcome(const ExtractionOutcome& outcome) {
  // The refresh derives the states from disk, where a cancelled or failed run left no record;
  // the step's own outcome is what the user must see.
  setExtractionProgress(0);
  setExtractionEstimatedRemainingSeconds(std::nullopt);
  if (outcome.cancelled) {
    setExtractionStatusMessage("Cancelled");
    setExtractionState(WorkspaceStepState::missing());
  } else {
    setExtractionStatusMessage("Ready");
    setExtractionState(WorkspaceStepState::failed(outcome.failure));
    showError(outcome.failure);
  }
}

}  // namespace nimbrel::model
