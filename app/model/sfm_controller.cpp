#include "app/model/sfm_controller.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/colmap/colmap_feature_extraction.h"
#include "app/colmap/colmap_feature_matching.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_sparse_model.h"
#include "app/colmap/colmap_workspace_settings.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/records/record_files.h"
#include "app/tasks/caller_thread.h"

namespace nimbrel::model {

// The model keeps every step's handle, so its task-handle rule and sleep prevention stay in one
// place.
const TaskHandlePointer& SfMController::handle() const {
  return model_.taskHandle(key(), WorkspaceTask::sfm);
}

namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;

namespace {

struct SfMStepTexts {
  const char* title;
  const char* completion;
  const char* logLine;
};

SfMStepTexts textsOf(SfMStepKind step) {
  switch (step) {
    case SfMStepKind::features:
      return {"Feature Extraction", "Feature extraction complete",
              "COLMAP feature extraction completed."};
    case SfMStepKind::matching:
      return {"Feature Matching", "Feature matching complete", "COLMAP feature matching completed."};
    case SfMStepKind::sparseModel:
      return {"Sparse Model", "Sparse model complete", "COLMAP sparse model completed."};
  }
  return {"", "", ""};
}

void removeFileIfPresent(const char* name, const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / name, ignored);
}

}  // namespace

struct SfMController::Outcome {
  std::variant<std::monostate, records::SFMFeatureMetadata, records::SFMMatchingMetadata,
               records::ExportSummary>
      result;
  bool cancelled = false;
  std::string failure;
};

struct SfMController::TaskEnd {
  std::optional<std::string> failure;
  bool cancelled = false;
};

void SfMController::run() {
  if (!model_.canRunSfM()) {
    model_.showError(key(), "Extract images before running SFM.");
    return;
  }
  const SfMStepStateMap& states = model_.sfmStepStates();
  std::vector<SfMStepKind> queue;
  for (SfMStepKind step : records::allSfMStepKinds) {
    auto entry = states.find(step);
    if (entry == states.end() || entry->second.state != Case::valid) queue.push_back(step);
  }
  if (queue.empty()) return;
  start(queue);
}

void SfMController::start(const std::vector<SfMStepKind>& steps) {
  if (handle()) return;
  std::optional<TaskEnd> ended;
  {
    // The task's start and its first step's, the window hears of once; a start that could not
    // begin is its end too.
    const auto starting = model_.transaction(key());
    const TaskHandlePointer run = model_.beginWorkspaceTask(key(), WorkspaceTask::sfm);
    queue_.assign(steps.begin(), steps.end());
    ended = beginNext(run);
    if (ended) endTask(run, ended->failure, ended->cancelled);
  }
  // The chain a task hands on to starts in a change of its own, once the task's end is published.
  if (ended) model_.continueChainAfter(key(), WorkspaceTask::sfm);
}

std::optional<SfMController::TaskEnd> SfMController::beginNext(const TaskHandlePointer& run) {
  if (run->isCancelled()) return TaskEnd{std::nullopt, true};
  if (queue_.empty()) return TaskEnd{std::nullopt, false};
  const SfMStepKind step = queue_.front();
  queue_.pop_front();
  try {
    beginStep(run, step);
  } catch (const tasks::CancellationError&) {
    return TaskEnd{std::nullopt, true};
  } catch (const std::exception& error) {
    return TaskEnd{std::string(error.what()), false};
  }
  return std::nullopt;
}

void SfMController::beginStep(const TaskHandlePointer& run, SfMStepKind step) {
  NimbrelStudioModel& model = model_;
  if (!model.outputFolder() || !model.extractionMetadata() ||
      model.extractionState().state != Case::valid) {
    throw NimbrelStudioModelError("Extract images before running SFM.");
  }
  if (std::optional<std::string> message = model.sfmBackendUnavailableMessage()) {
    throw NimbrelStudioModelError(*message);
  }
  const fs::path sfmFolder = *model.outputFolder() / records::sfmFolderName;
  if (step == SfMStepKind::features) {
    colmap::recreateDirectory(sfmFolder);
    model.clearOperationLog(key());
  }
  resetOutputs(step, sfmFolder);
  // Everything the step's record is built from is taken now: a reaction of the workspace while
  // COLMAP works may clear the loaded records.
  const records::ExtractionMetadata extraction = *model.extractionMetadata();
  const SfMBackend backend = model.workspaceSettings().sfmBackend.value;
  std::shared_ptr<colmap::ColmapSfMRunner> runner = makeRunner(sfmFolder, extraction, run);

  runner_ = runner;
  const ModelServices& services = model.services();
  const double startedAt = services.steadySeconds();
  state_.setRunningSfMStep(step);
  state_.setSfmState(WorkspaceStepState::running());
  model.stopMemoryMonitor(key(), MemoryMonitor::sfm);
  state_.setSfmStepEntries(step, WorkspaceStepState::running(), 0,
                          std::string("Preparing ") + textsOf(step).title);

  const std::shared_ptr<UiThreadMailbox>& mailbox = model.mailbox(key());
  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox);
  tasks::ProgressHandler progress = tasks::onCallerThread(
      caller,
      tasks::ProgressHandler([this, run, step, startedAt](const std::string& message, double fraction) {
        // A report of a step that already ended would set it back to running.
        if (handle() != run || model_.runningSfMStep() != step) return;
        applyStepProgress(step, fraction, message, startedAt);
      }));

  std::optional<records::SFMFeatureMetadata> features = model.sfmFeatureMetadata();
  std::optional<records::SFMMatchingMetadata> matching = model.sfmMatchingMetadata();
  auto isValid = [&model](SfMStepKind kind) {
    const SfMStepStateMap& states = model.sfmStepStates();
    auto entry = states.find(kind);
    return entry != states.end() && entry->second.state == Case::valid;
  };
  if (step == SfMStepKind::matching && (!features || !isValid(SfMStepKind::features))) {
    throw NimbrelStudioModelError("Run feature extraction before feature matching.");
  }
  if (step == SfMStepKind::sparseModel && (!matching || !isValid(SfMStepKind::matching))) {
    throw NimbrelStudioModelError("Run feature matching before building the sparse model.");
  }

  tasks::Job job{.name = "SfM step", .cancel = run->token()};
  job.work = [mailbox, runner, run, step, progress, features, matching,
              fingerprint = extraction.settingsFingerprint, backend, startedAt, sfmFolder, this] {
    Outcome outcome;
    try {
      switch (step) {
        case SfMStepKind::features:
          outcome.result =
              colmap::runColmapFeatureExtraction(*runner, fingerprint, backend, progress);
          break;
        case SfMStepKind::matching:
          outcome.result = colmap::runColmapFeatureMatching(*runner, *features, progress);
          break;
        case SfMStepKind::sparseModel:
          outcome.result = colmap::runColmapSparseModel(*runner, *matching, progress);
          break;
      }
    } catch (const tasks::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      outcome.failure = error.what();
    }
    // The mailbox drops this once the model, and with it this controller, is gone.
    mailbox->post([this, run, step, outcome, fingerprint, backend, startedAt, sfmFolder] {
      finishStep(run, step, outcome, fingerprint, backend, startedAt, sfmFolder);
    });
  };
  services.runInBackground(std::move(job));
}

void SfMController::finishStep(const TaskHandlePointer& run, SfMStepKind step,
                               const Outcome& outcome, const std::string& extractionFingerprint,
                               SfMBackend backend, double startedAt, const fs::path& sfmFolder) {
  // A result of a task that already ended (or was replaced) changes nothing.
  if (handle() != run) return;
  const bool failed = std::holds_alternative<std::monostate>(outcome.result);
  // Decided here, where the Cancel button is clicked: a cancel the window took after the
  // runner's last look at it still ends the step as cancelled, its record unwritten.
  if (outcome.cancelled || (!failed && run->isCancelled())) {
    finishTask(run, std::nullopt, true);
    return;
  }
  if (failed) {
    finishTask(run, outcome.failure, false);
    return;
  }
  NimbrelStudioModel& model = model_;
  std::optional<TaskEnd> ended;
  {
    // The step's end and the next one's start, or the task's end, the window hears of once.
    const auto finishing = model.transaction(key());
    ended = endStep(step, outcome, extractionFingerprint, backend, startedAt, sfmFolder);
    if (!ended) ended = beginNext(run);
    if (ended) endTask(run, ended->failure, ended->cancelled);
  }
  if (ended) model.continueChainAfter(key(), WorkspaceTask::sfm);
}

std::optional<SfMController::TaskEnd> SfMController::endStep(
    SfMStepKind step, const Outcome& outcome, const std::string& extractionFingerprint,
    SfMBackend backend, double startedAt, const fs::path& sfmFolder) {
  NimbrelStudioModel& model = model_;
  const double took = model.services().steadySeconds() - startedAt;
  try {
    if (const auto* features = std::get_if<records::SFMFeatureMetadata>(&outcome.result)) {
      records::writeSFMFeatureMetadata(*features, sfmFolder);
      model.recordStepDuration(key(), records::featuresStepName, features->exportedAt, took);
      state_.setSfmFeatureMetadata(*features);
    } else if (const auto* matching = std::get_if<records::SFMMatchingMetadata>(&outcome.result)) {
      records::writeSFMMatchingMetadata(*matching, sfmFolder);
      model.recordStepDuration(key(), records::matchingStepName, matching->exportedAt, took);
      state_.setSfmMatchingMetadata(*matching);
    } else {
      const auto& summary = std::get<records::ExportSummary>(outcome.result);
      records::SFMMetadata record = records::makeSFMMetadata(summary, extractionFingerprint, backend);
      records::writeSFMMetadata(record, sfmFolder);
      model.recordStepDuration(key(), records::sparseModelStepName, record.exportedAt, took);
      state_.setSummary(summary);
      state_.setSfmMetadata(record);
      state_.setSparseFolder(Path(summary.sparseFolder));
    }
  } catch (const std::exception& error) {
    return TaskEnd{std::string(error.what()), false};
  }
  std::string completion = textsOf(step).completion;
  if (const auto* summary = std::get_if<records::ExportSummary>(&outcome.result)) {
    // The row says the incremental mapper made the model, and why, not a plain completion.
    if (summary->mappingFallback) completion = *summary->mappingFallback;
  }
  // The time its record keeps, so the read of the record after the task shows the same.
  completeStep(step, completion, took);
  model.appendOperationLogLine(key(), textsOf(step).logLine);
  runner_.reset();
  state_.setRunningSfMStep(std::nullopt);
  model.stopMemoryMonitor(key(), MemoryMonitor::sfm);
  updateState();
  return std::nullopt;
}

void SfMController::finishTask(const TaskHandlePointer& run,
                               const std::optional<std::string>& failure, bool cancelled) {
  if (handle() != run) return;
  {
    const auto finishing = model_.transaction(key());
    endTask(run, failure, cancelled);
  }
  model_.continueChainAfter(key(), WorkspaceTask::sfm);
}

void SfMController::endTask(const TaskHandlePointer& run,
                            const std::optional<std::string>& failure, bool cancelled) {
  NimbrelStudioModel& model = model_;
  // The task's end, with the refresh it asks for (run when the caller's transaction ends).
  const auto finishing = model.transaction(key());
  const std::optional<SfMStepKind> step = model.runningSfMStep();
  // How long the ended step ran: a refresh shows only the times the records keep, and the ended
  // step left none, so its outcome brings the time back with it.
  std::optional<double> ran;
  if (step) {
    const SfMStepElapsedMap& elapsed = model.sfmStepElapsedSeconds();
    if (const auto found = elapsed.find(*step); found != elapsed.end()) ran = found->second;
  }
  model.flushOperationLog(key());
  runner_.reset();
  state_.setRunningSfMStep(std::nullopt);
  model.stopMemoryMonitor(key(), MemoryMonitor::sfm);
  queue_.clear();
  model.endWorkspaceTask(key(), WorkspaceTask::sfm, run);
  if (!failure && !cancelled) {
    // A task that leaves the sparse model valid ends on the SfM's own line, as the read of its
    // records after it will: that read then brings nothing new.
    if (model.sfmState().state == Case::valid) state_.setStatusMessage(sfmReadyMessage);
    model.refreshWorkspaceState(key());
    return;
  }
  // The refresh reads the records on disk, where the ended step left none; its own outcome is
  // shown now, and again (the alert as it is then) over what the read brings and, in a chain,
  // over what the chain's own refresh at its end brings.
  auto showOutcome = [this, step, failure, cancelled, ran] {
    if (!step) {
      if (failure) model_.showError(key(), *failure);
      return;
    }
    if (cancelled) {
      markStepCancelled(*step);
    } else {
      markStepFailed(*step, *failure);
    }
    SfMStepElapsedMap elapsed = model_.sfmStepElapsedSeconds();
    elapsed[*step] = ran;
    state_.setSfmStepElapsedSeconds(std::move(elapsed));
  };
  auto showAgain = [this, showOutcome] { model_.restoringAlert(key(), showOutcome); };
  showOutcome();
  model.refreshWorkspaceState(key(), showAgain);
  if (step) model.showOutcomeAfterChain(key(), showAgain);
}

colmap::ColmapSfMRunnerSettings SfMController::runnerSettings(
    const fs::path& sfmFolder, const records::ExtractionMetadata& extraction) const {
  const NimbrelStudioModel& model = model_;
  const records::WorkspaceSettings& workspace = model.workspaceSettings();
  records::PreparedInput prepared = records::preparedInputFromExtractionMetadata(extraction);
  // The workspace's choices, then what the model decides over them: the prepared images already
  // carry the masks and the 360 views, and some options apply only where COLMAP and the input
  // allow them.
  colmap::ColmapSfMRunnerSettings settings = colmap::colmapSettingsFromWorkspace(
      workspace, prepared.originalInputPath, sfmFolder,
      model.colmapExecutablePath().value_or(fs::path()));
  settings.videoInputMode = prepared.videoInputMode;
  settings.preparedInputOverride = std::move(prepared);
  settings.useExhaustiveMatching =
      model.isExhaustiveMatchingAvailable() && workspace.useExhaustiveMatching;
  settings.useHighFeatureSensitivity =
      model.isHighFeatureSensitivityAvailable() && workspace.useHighFeatureSensitivity;
  settings.maskPeopleIn360 = false;
  settings.maskBottomIn360 = false;
  settings.maskBackgroundInFlatInput = false;
  settings.preparedSphericalResolutionLimit = records::PreparedSphericalResolutionLimit::detail1024;
  settings.sphericalPoseCount = records::SphericalPoseCount::sixteen;
  settings.sphericalFramesPerSecond = records::SphericalFramesPerSecond::three;
  settings.superUserModeEnabled = false;
  settings.superUserMaximumVideoDurationSeconds = std::nullopt;
  settings.sphericalSequentialMatchingOverlap =
      workspace.superUserModeEnabled ? workspace.sphericalSequentialMatchingOverlap
                                     : records::SphericalSequentialMatchingOverlap::four;
  settings.sphericalColmapMaxEnabled =
      model.isSphericalColmapMaxAvailable() && workspace.sphericalColmapMaxEnabled;
  // COLMAP's threads are chosen against the same memory figure the warnings use.
  settings.machine = colmap::ColmapMachine{model.services().physicalMemoryBytes(),
                                           colmap::ColmapMachine::current().processorCount};
  return settings;
}

std::shared_ptr<colmap::ColmapSfMRunner> SfMController::makeRunner(
    const fs::path& sfmFolder, const records::ExtractionMetadata& extraction,
    const TaskHandlePointer& run) {
  NimbrelStudioModel& model = model_;
  if (model.workspaceSettings().sfmBackend.value != SfMBackend::colmap) {
    throw NimbrelStudioModelError("This structure-from-motion backend is not available on this computer.");
  }
  if (!model.colmapExecutablePath()) throw colmap::ColmapSfMError::missingExecutable();
  colmap::ColmapSfMRunnerSettings settings = runnerSettings(sfmFolder, extraction);

  std::shared_ptr<tasks::CallerThread> caller =
      std::make_shared<QtCallerThread>(model.mailbox(key()));
  tasks::LogHandler log = tasks::onCallerThread(caller, tasks::LogHandler([this, run](const std::string& text) {
    if (handle() == run) model_.appendOperationLog(key(), text);
  }));
  tasks::ProcessIdentifierHandler processIdentifier = tasks::onCallerThread(
      caller, tasks::ProcessIdentifierHandler([this, run](std::optional<std::int64_t> pid) {
        if (handle() == run) model_.handleSfMProcessIdentifier(key(), pid);
      }));
  return model.services().makeColmapRunner(std::move(settings), std::move(log),
                                           std::move(processIdentifier), run->token());
}

void SfMController::resetOutputs(SfMStepKind step, const fs::path& sfmFolder) {
  NimbrelStudioModel& model = model_;
  const auto clearing = model.transaction(key());
  model.stopMemoryMonitor(key(), MemoryMonitor::sfm);
  switch (step) {
    case SfMStepKind::features:
      removeFileIfPresent(records::sfmFeatureMetadataFileName, sfmFolder);
      [[fallthrough]];
    case SfMStepKind::matching:
      removeFileIfPresent(records::sfmMatchingMetadataFileName, sfmFolder);
      [[fallthrough]];
    case SfMStepKind::sparseModel:
      removeFileIfPresent(records::sfmMetadataFileName, sfmFolder);
      break;
  }
  clear(step, "Ready for SFM");
  // The splat result was trained on the SfM result cleared here.
  model.clearSplatResultForNewSfM(key());
}

void SfMController::clear(SfMStepKind from, const std::string& statusMessage) {
  NimbrelStudioModel& model = model_;
  const auto clearing = model.transaction(key());
  switch (from) {
    case SfMStepKind::features:
      state_.setSfmFeatureMetadata(std::nullopt);
      [[fallthrough]];
    case SfMStepKind::matching:
      state_.setSfmMatchingMetadata(std::nullopt);
      [[fallthrough]];
    case SfMStepKind::sparseModel:
      state_.setSfmMetadata(std::nullopt);
      break;
  }
  bool reached = false;
  for (SfMStepKind kind : records::allSfMStepKinds) {
    reached = reached || kind == from;
    // Each readiness text reads the steps cleared before it.
    if (reached) {
      state_.setSfmStepEntries(kind, WorkspaceStepState::missing(), 0,
                               model.sfmStepReadinessMessage(kind));
    }
  }
  state_.setSummary(std::nullopt);
  state_.setSparseFolder(std::nullopt);
  state_.setProgress(0);
  state_.setStatusMessage(statusMessage);
  state_.setSfmElapsedSeconds(std::nullopt);
  updateState();
}

void SfMController::applyStepProgress(SfMStepKind step, double fraction,
                                      const std::string& message, double startedAt) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  NimbrelStudioModel& model = model_;
  double elapsedSeconds = model.services().steadySeconds() - startedAt;
  // A running step's bar only moves forward: the runner's reports come from several sources (a
  // command's window, its time estimate, the mapper's fallback restarting its window) that need
  // not agree, and a bar that falls back reads as lost work.
  const SfMStepProgressMap& progress = model.sfmStepProgress();
  const SfMStepStateMap& states = model.sfmStepStates();
  const auto shown = progress.find(step);
  const auto state = states.find(step);
  if (shown != progress.end() && state != states.end() &&
      state->second.state == WorkspaceStepState::Case::running) {
    fraction = std::max(fraction, shown->second);
  }
  state_.setSfmStepEntries(step, WorkspaceStepState::running(), fraction, message);
  SfMStepElapsedMap elapsed = model.sfmStepElapsedSeconds();
  elapsed[step] = elapsedSeconds;
  state_.setSfmStepElapsedSeconds(elapsed);
  state_.setProgress(fraction);
  state_.setStatusMessage(message);
}

void SfMController::completeStep(SfMStepKind step, const std::string& message,
                                 double elapsedSeconds) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  NimbrelStudioModel& model = model_;
  state_.setSfmStepEntries(step, WorkspaceStepState::valid(), 1.0, message);
  SfMStepElapsedMap elapsed = model.sfmStepElapsedSeconds();
  elapsed[step] = elapsedSeconds;
  state_.setSfmStepElapsedSeconds(elapsed);
  state_.setProgress(1.0);
  state_.setStatusMessage(message);
  if (step == SfMStepKind::sparseModel) state_.setSfmElapsedSeconds(elapsedSeconds);
}

void SfMController::markStepCancelled(SfMStepKind step) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  NimbrelStudioModel& model = model_;
  // The step keeps the last elapsed time it reported.
  SfMStepElapsedMap elapsed = model.sfmStepElapsedSeconds();
  elapsed.try_emplace(step, std::nullopt);
  state_.setSfmStepEntries(step, WorkspaceStepState::missing(), 0, "Cancelled");
  state_.setSfmStepElapsedSeconds(elapsed);
  state_.setStatusMessage("Cancelled");
  state_.setProgress(0);
  updateState();
}

void SfMController::markStepFailed(SfMStepKind step, const std::string& message) {
  // What one report changes, the window hears of once.
  const auto reporting = model_.transaction(key());
  NimbrelStudioModel& model = model_;
  SfMStepElapsedMap elapsed = model.sfmStepElapsedSeconds();
  elapsed.try_emplace(step, std::nullopt);
  state_.setSfmStepEntries(step, WorkspaceStepState::failed(message), 0, message);
  state_.setSfmStepElapsedSeconds(elapsed);
  model.showError(key(), message);
  state_.setStatusMessage("Ready");
  state_.setProgress(0);
  updateState();
}

void SfMController::updateState() {
  const NimbrelStudioModel& model = model_;
  state_.setSfmState(model.runningSfMStep() ? WorkspaceStepState::running()
                                            : sfmStateFromSteps(model.sfmStepStates()));
}

void SfMController::cancel() {
  // The task first: the runner's step then ends as a cancellation when its process is ended,
  // never as a failed command.
  if (handle()) handle()->cancel();
  if (runner_) runner_->cancel();
}

}  // namespace nimbrel::model
