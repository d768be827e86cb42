#include "app/model/extraction_controller.h"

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

// The model keeps every step's handle, so its task-handle rule and sleep prevention stay in one
// place.
const TaskHandlePointer& ExtractionController::handle() const {
  return model_.taskHandle(key(), WorkspaceTask::extraction);
}

namespace fs = std::filesystem;

struct ExtractionController::Outcome {
  // The record of the prepared images, written only once the UI thread has seen no cancel.
  std::optional<records::ExtractionMetadata> metadata;
  bool cancelled = false;
  std::string failure;
};

void ExtractionController::start() {
  NimbrelStudioModel& model = model_;
  // Until the workspace is read, its prepared images may be there already.
  if (model.state().isReadingWorkspace) return;
  std::optional<records::ExtractionSettingsSnapshot> snapshot = model.currentExtractionSettings();
  if (!model.inputPath() || !model.outputFolder() || !snapshot) {
    model.showError(key(), "Choose an input and output workspace.");
    return;
  }
  const InputAnalysis& analysis = model.inputAnalysis();
  if (!analysis.isSupported) {
    model.showError(key(), analysis.message);
    return;
  }
  if (std::optional<std::string> refusal =
          workspaceInputRefusal(*model.inputPath(), *model.outputFolder())) {
    model.showError(key(), *refusal);
    return;
  }

  const fs::path extracted = *model.outputFolder() / records::extractedFolderName;
  const fs::path input = *model.inputPath();
  const InputKind kind = analysis.kind;
  const bool containsSphericalVideo = analysis.containsSphericalVideo;
  const ModelServices& services = model.services();

  // What the start changes, the window hears of once.
  const auto starting = model.transaction(key());
  // A run starts from the cleared step.
  clear("Preparing Extracted");
  startedAt_ = services.steadySeconds();
  state_.setExtractionState(WorkspaceStepState::running());

  // The later steps were made from the images this run replaces; each step's owner clears its
  // own.
  model.clearLaterStepsForNewImages(key());
  model.startExtractionMemoryMonitor(key());

  // The settings of this run are read once, here: a change made while it runs belongs to the
  // next run.
  const records::WorkspaceSettings& settings = model.workspaceSettings();
  inputprep::InputPreparationRequest request;
  request.inputPath = input;
  request.outputFolder = extracted;
  request.videoInputMode = records::VideoInputMode::auto_;
  request.maskPeopleIn360 = settings.maskPeopleIn360;
  request.maskBottomIn360 = settings.maskBottomIn360;
  request.maskBackgroundInFlatInput =
      model.hasSupportedInput() && !model.isSphericalInput() && settings.maskBackgroundInFlatInput;
  request.preparedSphericalResolutionLimit = settings.preparedSphericalResolutionLimit;
  request.standardVideoFrameResolutionLimit = settings.standardVideoFrameResolutionLimit;
  request.standardVideoFramesPerSecond = settings.standardVideoFramesPerSecond;
  request.sphericalPoseCount = settings.sphericalPoseCount;
  request.sphericalFramesPerSecond = settings.sphericalFramesPerSecond;
  request.sharpnessCandidateCount = settings.sharpnessCandidateCount;
  request.sfmSampleLimit = snapshot->sfmSampleLimit;
  request.applyDurationBudgets = true;
  request.superUserMaximumVideoDurationSeconds = model.superUserDurationCapSeconds();

  TaskHandlePointer run = model.beginWorkspaceTask(key(), WorkspaceTask::extraction);
  const std::shared_ptr<UiThreadMailbox>& mailbox = model.mailbox(key());
  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox);
  tasks::ProgressHandler progress = tasks::onCallerThread(
      caller, tasks::ProgressHandler([this, run](const std::string& message, double fraction) {
        handleProgress(run, fraction, message);
      }));
  tasks::Job job{.name = "Prepare Images", .cancel = run->token()};
  job.work = [mailbox, prepare = services.prepareInput, run, request, progress, kind,
              containsSphericalVideo, snapshot = *snapshot, extracted, this] {
    Outcome outcome;
    try {
      colmap::recreateDirectory(extracted);
      records::PreparedInput prepared = prepare(request, progress, run->token());
      run->token().throwIfCancelled();
      outcome.metadata =
          records::makeExtractionMetadata(prepared, kind, containsSphericalVideo, snapshot, extracted);
    } catch (const tasks::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      // A failure that follows the user's cancel is the cancel's doing, not a fault to report.
      outcome.cancelled = run->isCancelled();
      outcome.failure = error.what();
    }
    // The mailbox drops this once the model, and with it this controller, is gone, so `this` is
    // only used while it lives.
    mailbox->post([this, run, outcome, extracted] { finish(run, outcome, extracted); });
  };
  services.runInBackground(std::move(job));
}

void ExtractionController::handleProgress(const TaskHandlePointer& run, double fraction,
                                          const std::string& message) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  // A report of a run that is no longer the current one would overwrite a newer state.
  if (!run || handle() != run) return;
  NimbrelStudioModel& model = model_;
  state_.setExtractionProgress(fraction);
  state_.setExtractionStatusMessage(message);
  if (startedAt_) state_.setExtractionElapsedSeconds(model.services().steadySeconds() - *startedAt_);
  if (!startedAt_) {
    state_.setExtractionEstimatedRemainingSeconds(std::nullopt);
    return;
  }
  double elapsed = model.services().steadySeconds() - *startedAt_;
  double done = std::min(fraction, 0.999);
  if (elapsed >= 2.0 && fraction > 0 && done >= 0.02) {
    state_.setExtractionEstimatedRemainingSeconds(std::max(elapsed * (1 - done) / done, 0.0));
  } else {
    state_.setExtractionEstimatedRemainingSeconds(std::nullopt);
  }
}

void ExtractionController::clear(const std::string& message) {
  const auto clearing = model_.transaction(key());
  state_.setExtractionState(WorkspaceStepState::missing());
  state_.setExtractionMetadata(std::nullopt);
  state_.setExtractionProgress(0);
  state_.setExtractionStatusMessage(message);
  state_.setExtractionEstimatedRemainingSeconds(std::nullopt);
  state_.setExtractionElapsedSeconds(std::nullopt);
  startedAt_.reset();
}

void ExtractionController::cancel() {
  if (handle()) handle()->cancel();
}

void ExtractionController::finish(const TaskHandlePointer& run, const Outcome& reported,
                                  const fs::path& extracted) {
  // A run that a newer one replaced leaves the published state to the newer one.
  if (handle() != run) return;
  NimbrelStudioModel& model = model_;
  // The record is written here, where the Cancel button is clicked: a cancel the window took
  // after the worker's last look at it still ends the run as cancelled, with nothing recorded.
  Outcome outcome = reported;
  if (outcome.metadata && run->isCancelled()) {
    outcome.metadata.reset();
    outcome.cancelled = true;
  }
  if (outcome.metadata) {
    try {
      records::writeExtractionMetadata(*outcome.metadata, extracted);
    } catch (const std::exception& error) {
      outcome.metadata.reset();
      outcome.failure = error.what();
    }
  }
  // The run's end, the window hears of once, with the refresh it asks for; the chain it hands on
  // to is a change of its own.
  std::optional<NimbrelStudioModel::StateTransaction> finishing(std::in_place, key(), model);
  const std::optional<double> startedAt = startedAt_;
  startedAt_.reset();
  if (outcome.metadata) {
    if (startedAt) {
      // The time the record keeps is the time shown, now and after every read of the record.
      const double took = model.services().steadySeconds() - *startedAt;
      model.recordStepDuration(key(), records::extractionStepName, outcome.metadata->exportedAt,
                               took);
      state_.setExtractionElapsedSeconds(took);
    }
    state_.setExtractionMetadata(outcome.metadata);
    state_.setExtractionProgress(1.0);
    state_.setExtractionStatusMessage("Extracted ready");
    state_.setExtractionEstimatedRemainingSeconds(std::nullopt);
    state_.setExtractionState(WorkspaceStepState::valid());
    model.fallBackToLocalReconstructionIfNeeded(key());
  }
  model.endWorkspaceTask(key(), WorkspaceTask::extraction, run);
  model.stopMemoryMonitor(key(), MemoryMonitor::extraction);
  if (outcome.metadata) {
    model.refreshWorkspaceState(key());
  } else {
    // Shown now, and again (the alert as it is then) over the states the refresh's read brings
    // and, in a chain, over those of the chain's own refresh at its end.
    auto showAgain = [this, quiet = outcome] {
      model_.restoringAlert(key(), [this, &quiet] { showOutcome(quiet); });
    };
    showOutcome(outcome);
    model.refreshWorkspaceState(key(), showAgain);
    model.showOutcomeAfterChain(key(), showAgain);
  }
  finishing.reset();
  model.continueChainAfter(key(), WorkspaceTask::extraction);
}

void ExtractionController::showOutcome(const Outcome& outcome) {
  // The refresh derives the states from disk, where a cancelled or failed run left no record;
  // the step's own outcome is what the user must see.
  NimbrelStudioModel& model = model_;
  const auto showing = model.transaction(key());
  state_.setExtractionProgress(0);
  state_.setExtractionEstimatedRemainingSeconds(std::nullopt);
  if (outcome.cancelled) {
    state_.setExtractionStatusMessage("Cancelled");
    state_.setExtractionState(WorkspaceStepState::missing());
  } else {
    // Its own words, as a failed SfM step shows them: "Ready" under a failed run reads as if
    // nothing had gone wrong once the alert is closed.
    state_.setExtractionStatusMessage(outcome.failure.substr(0, outcome.failure.find('\n')));
    state_.setExtractionState(WorkspaceStepState::failed(outcome.failure));
    model.showError(key(), outcome.failure);
  }
}

}  // namespace nimbrel::model
