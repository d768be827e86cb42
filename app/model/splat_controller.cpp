#include "app/model/splat_controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"
#include "app/tasks/caller_thread.h"
#include "app/trainer-runner/splat_conversion_runner.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {

// The model keeps every step's handle, so its task-handle rule and sleep prevention stay in one
// place.
const TaskHandlePointer& SplatController::handle() const {
  return model_.taskHandle(key(), WorkspaceTask::conversion);
}

namespace fs = std::filesystem;

struct SplatController::Outcome {
  std::optional<trainer::SplatConversionSummary> summary;
  bool cancelled = false;
  std::string failure;
};

trainer::SplatConversionConfig splatConversionConfig(const records::WorkspaceSettings& workspace) {
  const records::WorkspaceSettings settings = records::clampedWorkspaceSettings(workspace);
  trainer::SplatConversionConfig config;
  config.totalIterations = settings.splatTrainingSteps;
  config.evalEvery = 50000;
  config.exportEvery = 50000;
  config.maxImageResolution =
      settings.superUserModeEnabled &&
              settings.orvaneImageResolutionLimit.value == trainer::OrvaneImageResolutionLimit::max
          ? 4294967295LL
          : 1920;
  config.shDegree = 3;
  config.maxSplats = settings.splatMaxSplats;
  config.lodLevels = 0;
  config.lodRefineSteps = 5000;
  config.seed = 42;
  config.exportName = "model.ply";
  config.alignToFirstImage = true;
  return config;
}

void SplatController::start() {
  NimbrelStudioModel& model = model_;
  std::optional<trainer::ColmapDatasetFolders> folders = model.colmapDatasetFolders();
  if (!model.outputFolder() || !folders) {
    model.showError(key(), trainer::SplatConversionError::missingSparseExport().what());
    return;
  }
  // What the start changes, the window hears of once.
  const auto starting = model.transaction(key());
  const trainer::SplatConversionConfig config = splatConversionConfig(model.workspaceSettings());
  const std::int64_t expected = config.totalIterations;
  auto token = std::make_shared<trainer::SplatConversionControlToken>();

  // A run starts from the cleared step.
  clearResult(true);
  state_.setSplatState(SplatWorkflowState::running());
  state_.setConversionStatusMessage("Preparing splat conversion");
  state_.setSplatTotalIterations(expected);
  runStartedAt_ = model.services().steadySeconds();
  state_.setSplatElapsedSeconds(0.0);
  elapsedTicker_ = model.services().startTimer(std::chrono::seconds(1), true, [this] {
    if (runStartedAt_) state_.setSplatElapsedSeconds(model_.services().steadySeconds() - *runStartedAt_);
  });
  control_ = token;

  // The run's record describes this run: its own settings and the SfM result it trains on,
  // whatever the settings and the loaded records are when it ends.
  std::optional<trainer::SplatMetadata> record;
  if (const std::optional<records::SFMMetadata>& sfm = model.sfmMetadata()) {
    record.emplace();
    record->trainingSteps = expected;
    record->maxSplats = config.maxSplats;
    record->maxImageResolution = config.maxImageResolution;
    record->alignToFirstImage = config.alignToFirstImage;
    record->sfmExportedAt = sfm->exportedAt;
    record->sfmFingerprint = sfm->fingerprint();
  }

  const ModelServices& services = model.services();
  trainer::SplatConversionSettings settings;
  settings.sparseFolder = folders->sparseFolder;
  settings.imageFolder = folders->imageFolder;
  settings.maskFolder = folders->maskFolder;
  settings.outputFolder = *model.outputFolder();
  settings.config = config;
  if (services.orvaneExecutable) settings.orvaneExecutable = *services.orvaneExecutable;

  TaskHandlePointer run = model.beginWorkspaceTask(key(), WorkspaceTask::conversion);
  const std::uint64_t runId = ++runCounter_;
  const std::shared_ptr<UiThreadMailbox>& mailbox = model.mailbox(key());
  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox);
  tasks::ProcessIdentifierHandler processIdentifier = tasks::onCallerThread(
      caller, tasks::ProcessIdentifierHandler([this, run](std::optional<std::int64_t> pid) {
        if (handle() == run) model_.handleSplatProcessIdentifier(key(), pid);
      }));
  std::function<void(trainer::SplatConversionProgress)> report =
      tasks::onCallerThread(caller, std::function<void(trainer::SplatConversionProgress)>(
                                        [this, run, expected](trainer::SplatConversionProgress p) {
                                          // Reports of an ended run would set it running again.
                                          if (handle() != run) return;
                                          handleProgress(p, expected);
                                        }));
  auto runner = std::make_shared<trainer::SplatConversionRunner>(std::move(settings),
                                                                 std::move(processIdentifier));
  tasks::Job job{.name = "training", .cancel = run->token(), .onCancel = [token] { token->requestCancel(); }};
  job.work = [mailbox, runner, token, run, runId, record, report, this] {
    Outcome outcome;
    try {
      outcome.summary = runner->convert(
          *token, [&report](const trainer::SplatConversionProgress& p) { report(p); }, runId);
    } catch (const tasks::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      outcome.cancelled = run->isCancelled();
      outcome.failure = error.what();
    }
    // The mailbox drops this once the model, and with it this controller, is gone.
    mailbox->post([this, run, outcome, record] { finish(run, outcome, record); });
  };
  services.runTraining(std::move(job));
}

void SplatController::handleProgress(const trainer::SplatConversionProgress& p,
                                     std::int64_t expectedIterations) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  using trainer::SplatConversionPhase;
  NimbrelStudioModel& model = model_;
  // The bar shows step / total; the start phase (loading, initialising) reports 0 and the window
  // shows it as a phase. A refinement pass counts its steps from 1 again, so the bar keeps the
  // run's highest value rather than fall back. A run starts at 0.
  state_.setConversionProgress(std::max(p.fraction, model.conversionProgress()));
  state_.setConversionStatusMessage(
      model.isStopAndExportRequested() && p.phase == SplatConversionPhase::training
          ? "Stopping and exporting latest splats"
          : p.message);
  state_.setSplatConversionPhase(p.phase);
  if (runStartedAt_) state_.setSplatElapsedSeconds(model.services().steadySeconds() - *runStartedAt_);
  if (p.iteration >= 1) state_.setSplatCurrentIteration(std::min(p.iteration, expectedIterations));
  state_.setSplatTotalIterations(expectedIterations);
  if (p.phase != SplatConversionPhase::loading && p.splatCount >= 1) {
    state_.setSplatLiveCount(p.splatCount);
  }
  if (p.phase == SplatConversionPhase::training || p.phase == SplatConversionPhase::refining) {
    if (!trainingStartedAt_) trainingStartedAt_ = model.services().steadySeconds();
    if (p.elapsedSeconds >= 2.0 && p.iteration >= 10 && p.iteration < expectedIterations) {
      double remaining = p.elapsedSeconds / static_cast<double>(p.iteration) *
                         static_cast<double>(expectedIterations - p.iteration);
      state_.setSplatEstimatedRemainingSeconds(std::max(remaining, 0.0));
    } else if (p.elapsedSeconds > 0) {
      state_.setSplatEstimatedRemainingSeconds(std::nullopt);
    }
  } else {
    state_.setSplatEstimatedRemainingSeconds(std::nullopt);
  }
}

void SplatController::finish(const TaskHandlePointer& run, const Outcome& reported,
                             const std::optional<trainer::SplatMetadata>& record) {
  if (handle() != run) return;
  NimbrelStudioModel& model = model_;
  // The run's record is written here, where the Cancel button is clicked: a cancel the window
  // took after the runner's last look at it (the RAD file written, say) still ends the run as
  // cancelled, with nothing recorded.
  Outcome outcome = reported;
  if (outcome.summary && run->isCancelled()) {
    outcome.summary.reset();
    outcome.cancelled = true;
  }
  if (outcome.summary && record) {
    try {
      trainer::SplatMetadata metadata = *record;
      metadata.exportedAt = outcome.summary->exportedAt;
      metadata.summary = *outcome.summary;
      trainer::writeSplatMetadata(metadata, fs::path(outcome.summary->splatFolder));
    } catch (const std::exception& error) {
      outcome.summary.reset();
      outcome.failure = error.what();
    }
  }
  // The run's end, the window hears of once; the chain it hands on to is a change of its own.
  std::optional<NimbrelStudioModel::StateTransaction> finishing(std::in_place, key(), model);
  if (outcome.summary) {
    if (runStartedAt_) {
      model.recordStepDuration(key(), records::trainingStepName, outcome.summary->exportedAt,
                               model.services().steadySeconds() - *runStartedAt_);
    }
    publishResult(*outcome.summary, model.splatTotalIterations());
  } else {
    // Shown now and, in a chain, again (the alert as it is then) over the states of the chain's
    // refresh at its end, which finds no result on disk and would show the step as never run.
    auto showOutcome = [this, outcome] {
      if (outcome.cancelled) {
        state_.setConversionStatusMessage("Cancelled");
        state_.setConversionProgress(0);
        resetProgressDetails();
        state_.setSplatState(SplatWorkflowState::idle());
      } else {
        model_.showError(key(), outcome.failure);
        state_.setConversionStatusMessage("Ready");
        state_.setConversionProgress(0);
        resetProgressDetails();
        state_.setSplatState(SplatWorkflowState::failed(outcome.failure));
      }
    };
    showOutcome();
    model.showOutcomeAfterChain(key(), [this, showOutcome] {
      model_.restoringAlert(key(), showOutcome);
    });
  }
  control_.reset();
  runStartedAt_.reset();
  elapsedTicker_.reset();
  model.endWorkspaceTask(key(), WorkspaceTask::conversion, run);
  model.stopMemoryMonitor(key(), MemoryMonitor::splat);
  finishing.reset();
  model.continueChainAfter(key(), WorkspaceTask::conversion);
}

void SplatController::stopAndExport() {
  if (!handle()) return;
  const auto stopping = model_.transaction(key());
  state_.setIsStopAndExportRequested(true);
  state_.setConversionStatusMessage("Stopping and exporting latest splats");
  if (control_) control_->requestStopAndExport();
}

void SplatController::clearResult(bool resetProgress) {
  const auto clearing = model_.transaction(key());
  // A cleared step has no run to watch.
  model_.stopMemoryMonitor(key(), MemoryMonitor::splat);
  state_.setSplatSummary(std::nullopt);
  state_.setSplatFile(std::nullopt);
  state_.setSplatSpzFile(std::nullopt);
  state_.setSplatRadFile(std::nullopt);
  state_.setSplatState(SplatWorkflowState::idle());
  if (resetProgress) {
    state_.setConversionProgress(0);
    state_.setConversionStatusMessage("Ready");
  }
  resetProgressDetails();
}

void SplatController::publishResult(const trainer::SplatConversionSummary& summary,
                                    std::int64_t totalIterations) {
  const auto publishing = model_.transaction(key());
  state_.setSplatSummary(summary);
  state_.setSplatFile(records::standardizedPath(summary.plyFile));
  state_.setSplatSpzFile(summary.spzFile && !summary.spzFile->empty()
                             ? std::optional<fs::path>(records::standardizedPath(*summary.spzFile))
                             : std::nullopt);
  state_.setSplatRadFile(summary.radFile && !summary.radFile->empty()
                             ? std::optional<fs::path>(records::standardizedPath(*summary.radFile))
                             : std::nullopt);
  state_.setConversionProgress(1);
  state_.setConversionStatusMessage("Splat conversion complete");
  state_.setSplatConversionPhase(trainer::SplatConversionPhase::complete);
  state_.setSplatCurrentIteration(summary.iterationsCompleted);
  state_.setSplatTotalIterations(totalIterations);
  state_.setSplatLiveCount(summary.outputSplatCount);
  state_.setSplatEstimatedRemainingSeconds(std::nullopt);
  state_.setSplatElapsedSeconds(
      model_.keptStepDuration(records::trainingStepName, summary.exportedAt));
  state_.setIsStopAndExportRequested(false);
  trainingStartedAt_.reset();
  state_.setSplatState(SplatWorkflowState::complete());
}

void SplatController::resetProgressDetails() {
  const auto resetting = model_.transaction(key());
  state_.setSplatConversionPhase(std::nullopt);
  state_.setSplatCurrentIteration(0);
  state_.setSplatTotalIterations(0);
  state_.setSplatLiveCount(std::nullopt);
  state_.setSplatEstimatedRemainingSeconds(std::nullopt);
  state_.setSplatElapsedSeconds(std::nullopt);
  state_.setIsStopAndExportRequested(false);
  trainingStartedAt_.reset();
}

void SplatController::cancel() {
  // The trainer still holds its memory until it has stopped: the RAM text stays until the run's
  // end stops the monitor, as every step's does.
  if (control_) control_->requestCancel();
  if (handle()) handle()->cancel();
}

}  // namespace nimbrel::model
