/*
 * Runs one splat training on the workspace's sparse result and shows its course in the model. A
 * start clears what the last run showed, fixes this run's settings and record, and hands the
 * runner to the training thread. Progress and the process identifier come back through the
 * mailbox, as does the outcome, and each is dropped unless the run's handle is still
 * `conversionTask_`. Stop-and-export and cancel reach the runner through a control token that the
 * model and the training job share.
 */
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/model/nimbrel_studio_model.h"
#include "app/tasks/caller_thread.h"
#include "app/trainer-runner/splat_conversion_runner.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

// How a training run ended.
struct NimbrelStudioModel::SplatRunOutcome {
  // Read in this order when the run finishes: a summary wins, then cancellation, and only what is
  // left counts as a failure.
  std::optional<trainer::SplatConversionSummary> summary;
  bool cancelled = false;
  std::string failure;
};

// Works on a clamped copy, so `settings_` keeps what was entered: a setting of 500 steps stays 500
// there and trains 1000.
trainer::SplatConversionConfig NimbrelStudioModel::currentSplatConversionConfig() const {
  const records::WorkspaceSettings settings = records::clampedWorkspaceSettings(settings_);
  trainer::SplatConversionConfig config;
  config.totalIterations = settings.splatTrainingSteps;
  // Both intervals are longer than the longest run the clamp allows (45000 steps become 30000), so
  // no multiple of them falls inside a run.
  config.evalEvery = 50000;
  config.exportEvery = 50000;
  // Both conditions must hold: a `max` limit still set after super user mode is turned off gives
  // 1920.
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

void NimbrelStudioModel::startSplatConversion() {
  std::optional<trainer::ColmapDatasetFolders> folders = colmapDatasetFolders();
  // Checked before anything is written, so a refused start leaves the previous result and its
  // state on show.
  if (!outputFolder_ || !folders) {
    showError(trainer::SplatConversionError::missingSparseExport().what());
    return;
  }
  const trainer::SplatConversionConfig config = currentSplatConversionConfig();
  const std::int64_t expected = config.totalIterations;
  auto token = std::make_shared<trainer::SplatConversionControlToken>();

  // The reset is needed, not cosmetic: progress reports only ever raise the bar, so one left at
  // 1.0 would stay full through the whole new run.
  setConversionProgress(0);
  setSplatSummary(std::nullopt);
  setSplatFile(std::nullopt);
  setSplatSpzFile(std::nullopt);
  setSplatRadFile(std::nullopt);
  setSplatState(SplatWorkflowState::running());
  setConversionStatusMessage("Preparing splat conversion");
  setSplatConversionPhase(std::nullopt);
  setSplatCurrentIteration(0);
  setSplatTotalIterations(expected);
  setSplatLiveCount(std::nullopt);
  setSplatEstimatedRemainingSeconds(std::nullopt);
  setIsStopAndExportRequested(false);
  splatTrainingStartedAt_.reset();
  stopMemoryMonitor(MemoryMonitor::splat);
  // Kept by the model so that stop and cancel can reach a run already handed to the training
  // thread.
  activeSplatConversionControl_ = token;

  // The run's record describes this run: its own settings and the SfM result it trains on,
  // whatever the settings and the loaded records are when it ends.
  std::optional<trainer::SplatMetadata> record;
  // Without SfM metadata the run still trains, but no record is written for it.
  if (sfmMetadata_) {
    record.emplace();
    record->trainingSteps = expected;
    record->maxSplats = config.maxSplats;
    record->maxImageResolution = config.maxImageResolution;
    record->alignToFirstImage = config.alignToFirstImage;
    record->sfmExportedAt = sfmMetadata_->exportedAt;
    record->sfmFingerprint = sfmMetadata_->fingerprint();
  }

  trainer::SplatConversionSettings settings;
  settings.sparseFolder = folders->sparseFolder;
  settings.imageFolder = folders->imageFolder;
  settings.maskFolder = folders->maskFolder;
  settings.outputFolder = *outputFolder_;
  settings.config = config;
  if (services_.orvaneExecutable) settings.orvaneExecutable = *services_.orvaneExecutable;

  // This handle identifies the run: the callbacks below capture it and compare it on delivery,
  // when another run may have begun.
  TaskHandlePointer run = beginWorkspaceTask(WorkspaceTask::conversion);
  const std::uint64_t runId = ++splatRunCounter_;
  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox_);
  tasks::ProcessIdentifierHandler processIdentifier = tasks::onCallerThread(
      caller, tasks::ProcessIdentifierHandler([this, run](std::optional<std::int64_t> pid) {
        if (conversionTask_ == run) handleSplatProcessIdentifier(pid);
      }));
  std::function<void(trainer::SplatConversionProgress)> report =
      tasks::onCallerThread(caller, std::function<void(trainer::SplatConversionProgress)>(
                                        [this, run, expected](trainer::SplatConversionProgress p) {
                                          // Reports of an ended run would set it running again.
                                          if (conversionTask_ != run) return;
                                          handleSplatConversionProgress(p, expected);
                                        }));
  auto runner = std::make_shared<trainer::SplatConversionRunner>(std::move(settings),
                                                                 std::move(processIdentifier));
  // The job works on its captures, with the mailbox copied too; the model's members are touched
  // only in the callbacks it sends back.
  services_.runTraining([mailbox = mailbox_, runner, token, run, runId, record, report, this] {
    SplatRunOutcome outcome;
    try {
      trainer::SplatConversionSummary summary = runner->convert(
          *token, [&report](const trainer::SplatConversionProgress& p) { report(p); }, runId);
      // The record is written before the outcome gets its summary, so an exception here ends the
      // run as failed rather than complete.
      if (record) {
        trainer::SplatMetadata metadata = *record;
        metadata.exportedAt = summary.exportedAt;
        metadata.summary = summary;
        trainer::writeSplatMetadata(metadata, fs::path(summary.splatFolder));
      }
      outcome.summary = std::move(summary);
    } catch (const tasks::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      // Stopping a trainer may surface as an ordinary error; if the handle was cancelled, the run
      // still ends as cancelled and raises no alert.
      outcome.cancelled = run->isCancelled();
      outcome.failure = error.what();
    }
    mailbox->post([this, run, outcome] { finishSplatConversion(run, outcome); });
  });
}

void NimbrelStudioModel::handleSplatConversionProgress(const trainer::SplatConversionProgress& p,
                                                       std::int64_t expectedIterations) {
  using trainer::SplatConversionPhase;
  // The trainer's fixed phase fractions (initialising reads 8%) come before step / total, which
  // starts at 0: the bar holds until the steps pass it rather than fall back. A run starts at 0.
  setConversionProgress(std::max(p.fraction, conversionProgress_));
  // The stop text replaces the trainer's message only while it trains; the export that follows
  // reports in its own words.
  setConversionStatusMessage(isStopAndExportRequested_ && p.phase == SplatConversionPhase::training
                                 ? "Stopping and exporting latest splats"
                                 : p.message);
  setSplatConversionPhase(p.phase);
  // Step 0 leaves the last count standing, and a step past the total is cut to it: 25000 of 20000
  // shows 20000.
  if (p.iteration >= 1) setSplatCurrentIteration(std::min(p.iteration, expectedIterations));
  setSplatTotalIterations(expectedIterations);
  if (p.phase != SplatConversionPhase::loading && p.splatCount >= 1) setSplatLiveCount(p.splatCount);
  if (p.phase == SplatConversionPhase::training || p.phase == SplatConversionPhase::refining) {
    if (!splatTrainingStartedAt_) splatTrainingStartedAt_ = services_.steadySeconds();
    // The estimate is the mean time per step times the steps left: 10 s for 100 of 1100 steps
    // gives 0.1 * 1000 = 100 s. With under 2 s or 10 steps behind it, or none left, it is cleared,
    // unless the elapsed time is 0, which leaves it alone.
    if (p.elapsedSeconds >= 2.0 && p.iteration >= 10 && p.iteration < expectedIterations) {
      double remaining = p.elapsedSeconds / static_cast<double>(p.iteration) *
                         static_cast<double>(expectedIterations - p.iteration);
      setSplatEstimatedRemainingSeconds(std::max(remaining, 0.0));
    } else if (p.elapsedSeconds > 0) {
      setSplatEstimatedRemainingSeconds(std::nullopt);
    }
  } else {
    setSplatEstimatedRemainingSeconds(std::nullopt);
  }
}

void NimbrelStudioModel::finishSplatConversion(const TaskHandlePointer& run,
                                               const SplatRunOutcome& outcome) {
  // A late finish must not clear the token or end the task of a newer run.
  if (conversionTask_ != run) return;
  if (outcome.summary) {
    publishSplatResult(*outcome.summary, splatTotalIterations_);
  } else if (outcome.cancelled) {
    setConversionStatusMessage("Cancelled");
    setConversionProgress(0);
    resetSplatProgressDetails();
    setSplatState(SplatWorkflowState::idle());
  } else {
    showError(outcome.failure);
    setConversionStatusMessage("Ready");
    setConversionProgress(0);
    resetSplatProgressDetails();
    setSplatState(SplatWorkflowState::failed(outcome.failure));
  }
  activeSplatConversionControl_.reset();
  endWorkspaceTask(WorkspaceTask::conversion, run);
  stopMemoryMonitor(MemoryMonitor::splat);
  // Comes last, when this run's token, task and memory monitor have been given up, so the chain's
  // next step does not meet them.
  continueChainAfter(WorkspaceTask::conversion);
}

void NimbrelStudioModel::stopAndExportSplats() {
  if (!conversionTask_) return;
  // The flag also makes later training reports keep the message set here instead of the trainer's
  // own.
  setIsStopAndExportRequested(true);
  setConversionStatusMessage("Stopping and exporting latest splats");
  if (activeSplatConversionControl_) activeSplatConversionControl_->requestStopAndExport();
}

// The token tells the runner to stop, while the handle marks the run so that a resulting error
// counts as a cancellation. The task and the shown state stay as they are until the finish
// arrives.
void NimbrelStudioModel::cancelSplatConversion() {
  if (activeSplatConversionControl_) activeSplatConversionControl_->requestCancel();
  if (conversionTask_) conversionTask_->cancel();
  stopMemoryMonitor(MemoryMonitor::splat);
}

}  // namespace nimbrel::model
