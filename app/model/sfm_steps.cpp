/*
 * Takes a workspace through its COLMAP steps on behalf of NimbrelStudioModel. runSfM chooses the
 * steps and startSfMTask opens the task; after that each step goes round one loop: beginSfMStep
 * prepares it and hands the COLMAP call to a background job, the job posts its outcome to the
 * mailbox, and finishSfMStep keeps the record and calls runNextSfMStep. Once the task has begun,
 * success, cancellation and failure all end in finishSfMTask. Callbacks carry the handle of the
 * task they were made for and compare it with sfmTask_, so a late one cannot alter a newer task.
 */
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

namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;

namespace {

// The wording of one step: the title completes the "Preparing ..." text, the completion goes to
// the step's row and the status message, and the log line to the operation log.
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
  // Reached only by a value outside the three enumerators. Empty strings rather than null
  // pointers, because callers build a std::string from these fields.
  return {"", "", ""};
}

// The error_code overload reports a filesystem error instead of throwing, and a file that does not
// exist is no error at all, so a reset never stops a step from here.
void removeFileIfPresent(const char* name, const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / name, ignored);
}

}  // namespace

// What one runner call gave back: its record, or how it ended.
struct NimbrelStudioModel::SfMStepOutcome {
  // Holds monostate until a runner call returns. A call that throws leaves it so, which is how
  // finishSfMStep tells an ended step from one with a record.
  std::variant<std::monostate, records::SFMFeatureMetadata, records::SFMMatchingMetadata,
               records::ExportSummary>
      result;
  bool cancelled = false;
  // Read only when there is no result and the step was not cancelled.
  std::string failure;
};

// Queues what is not valid yet, in the order of allSfMStepKinds. With features valid, matching
// failed and no entry for the sparse model, the queue is matching, then sparse model. When all are
// valid nothing starts; a caller that wants a finished step run again has to name it to
// startSfMTask.
void NimbrelStudioModel::runSfM() {
  if (!canRunSfM()) {
    showError("Extract images before running SFM.");
    return;
  }
  std::vector<SfMStepKind> queue;
  for (SfMStepKind step : records::allSfMStepKinds) {
    auto entry = sfmStepStates_.find(step);
    if (entry == sfmStepStates_.end() || entry->second.state != Case::valid) queue.push_back(step);
  }
  if (queue.empty()) return;
  startSfMTask(queue);
}

void NimbrelStudioModel::startSfMTask(const std::vector<SfMStepKind>& steps) {
  if (sfmTask_) return;
  // Comes before the first step because runNextSfMStep returns at once unless sfmTask_ is already
  // this handle.
  TaskHandlePointer run = beginWorkspaceTask(WorkspaceTask::sfm);
  sfmQueue_.assign(steps.begin(), steps.end());
  runNextSfMStep(run);
}

// Starts at most one step per call and does not wait for it; the next call comes from
// finishSfMStep. An exception from the preparation ends the whole task, so the steps still queued
// are dropped with it.
void NimbrelStudioModel::runNextSfMStep(const TaskHandlePointer& run) {
  if (sfmTask_ != run) return;
  if (run->isCancelled()) {
    finishSfMTask(run, std::nullopt, true);
    return;
  }
  if (sfmQueue_.empty()) {
    finishSfMTask(run, std::nullopt, false);
    return;
  }
  const SfMStepKind step = sfmQueue_.front();
  sfmQueue_.pop_front();
  try {
    beginSfMStep(run, step);
  } catch (const tasks::CancellationError&) {
    finishSfMTask(run, std::nullopt, true);
  } catch (const std::exception& error) {
    finishSfMTask(run, std::string(error.what()), false);
  }
}

// Runs up to the handover to the background job. What throws before setRunningSfMStep ends the
// task with no running step, so finishSfMTask can only raise an alert; what throws after it is
// shown on the step's own row as well.
void NimbrelStudioModel::beginSfMStep(const TaskHandlePointer& run, SfMStepKind step) {
  if (!outputFolder_ || !extractionMetadata_ || extractionState_.state != Case::valid) {
    throw NimbrelStudioModelError("Extract images before running SFM.");
  }
  if (std::optional<std::string> message = sfmBackendUnavailableMessage()) {
    throw NimbrelStudioModelError(*message);
  }
  const fs::path sfmFolder = *outputFolder_ / records::sfmFolderName;
  // Only feature extraction starts from a renewed folder and an empty log. The later steps need
  // the records the earlier ones left in that folder, and add their lines to the same log.
  if (step == SfMStepKind::features) {
    colmap::recreateDirectory(sfmFolder);
    clearOperationLog();
  }
  // Clears this step and those after it but leaves the earlier ones, so the checks further down
  // still find the record and the valid state that this step builds on.
  resetSfMOutputs(step, sfmFolder);
  // Everything the step's record is built from is taken now: a reaction of the workspace while
  // COLMAP works may clear the loaded records.
  const records::ExtractionMetadata extraction = *extractionMetadata_;
  const SfMBackend backend = settings_.sfmBackend.value;
  std::shared_ptr<colmap::ColmapSfMRunner> runner = makeColmapRunner(sfmFolder, extraction, run);

  // The job holds the runner too, so dropping activeRunner_ when the task ends does not destroy it
  // under a COLMAP call still at work. This copy is what cancelSfMTask reaches.
  activeRunner_ = runner;
  // Passed along to the progress handler and to finishSfMStep, so the times shown during the step
  // and at its end count from the same moment.
  const double startedAt = services_.steadySeconds();
  setRunningSfMStep(step);
  setSfmState(WorkspaceStepState::running());
  stopSfMMemoryMonitor();
  setSfmStepEntries(step, WorkspaceStepState::running(), 0,
                    std::string("Preparing ") + textsOf(step).title);

  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox_);
  tasks::ProgressHandler progress = tasks::onCallerThread(
      caller,
      tasks::ProgressHandler([this, run, step, startedAt](const std::string& message, double fraction) {
        // A report of a step that already ended would set it back to running.
        if (sfmTask_ != run || runningSfMStep_ != step) return;
        applySfMStepProgress(step, fraction, message, startedAt);
      }));

  // Copies for the job, which must not read the model's members from its own thread while the UI
  // thread may change them.
  std::optional<records::SFMFeatureMetadata> features = sfmFeatureMetadata_;
  std::optional<records::SFMMatchingMetadata> matching = sfmMatchingMetadata_;
  auto isValid = [this](SfMStepKind kind) {
    auto entry = sfmStepStates_.find(kind);
    return entry != sfmStepStates_.end() && entry->second.state == Case::valid;
  };
  // The record alone is not enough: a loaded record whose step is no longer valid is refused too.
  // These checks also guarantee that the optionals the job dereferences for matching and for the
  // sparse model hold a value.
  if (step == SfMStepKind::matching && (!features || !isValid(SfMStepKind::features))) {
    throw NimbrelStudioModelError("Run feature extraction before feature matching.");
  }
  if (step == SfMStepKind::sparseModel && (!matching || !isValid(SfMStepKind::matching))) {
    throw NimbrelStudioModelError("Run feature matching before building the sparse model.");
  }

  // The job works on its captures alone and uses the model pointer only to pass it to the posted
  // callback, where the state is changed.
  services_.runInBackground([mailbox = mailbox_, runner, run, step, progress, features, matching,
                             fingerprint = extraction.settingsFingerprint, backend, startedAt,
                             sfmFolder, this] {
    SfMStepOutcome outcome;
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
    // Posted after success, cancellation and failure alike; without it the task would stay open
    // and no further step could begin.
    mailbox->post([this, run, step, outcome, fingerprint, backend, startedAt, sfmFolder] {
      finishSfMStep(run, step, outcome, fingerprint, backend, startedAt, sfmFolder);
    });
  });
}

void NimbrelStudioModel::finishSfMStep(const TaskHandlePointer& run, SfMStepKind step,
                                       const SfMStepOutcome& outcome,
                                       const std::string& extractionFingerprint, SfMBackend backend,
                                       double startedAt, const fs::path& sfmFolder) {
  // A result of a task that already ended (or was replaced) changes nothing.
  if (sfmTask_ != run) return;
  // Tested before the empty result, since a cancelled outcome has no result either and would
  // otherwise be shown as a failure with an empty message.
  if (outcome.cancelled) {
    finishSfMTask(run, std::nullopt, true);
    return;
  }
  if (std::holds_alternative<std::monostate>(outcome.result)) {
    finishSfMTask(run, outcome.failure, false);
    return;
  }
  // Each record is written to disk before the model takes it over. If the write throws, the model
  // keeps no record that the folder lacks, and since the step still counts as running,
  // finishSfMTask marks it as failed.
  try {
    if (const auto* features = std::get_if<records::SFMFeatureMetadata>(&outcome.result)) {
      records::writeSFMFeatureMetadata(*features, sfmFolder);
      setSfmFeatureMetadata(*features);
    } else if (const auto* matching = std::get_if<records::SFMMatchingMetadata>(&outcome.result)) {
      records::writeSFMMatchingMetadata(*matching, sfmFolder);
      setSfmMatchingMetadata(*matching);
    } else {
      // Cannot throw: the empty result was turned away above and the two other records by the
      // branches before this one.
      const auto& summary = std::get<records::ExportSummary>(outcome.result);
      records::SFMMetadata record = records::makeSFMMetadata(summary, extractionFingerprint, backend);
      records::writeSFMMetadata(record, sfmFolder);
      setSummary(summary);
      setSfmMetadata(record);
      setSparseFolder(Path(summary.sparseFolder));
    }
  } catch (const std::exception& error) {
    finishSfMTask(run, std::string(error.what()), false);
    return;
  }
  completeSfMStep(step, textsOf(step).completion, startedAt);
  appendOperationLogLine(textsOf(step).logLine);
  activeRunner_.reset();
  // From here on a late progress report of this step is dropped, and a task that ends before the
  // next step starts has no row to mark.
  setRunningSfMStep(std::nullopt);
  stopSfMMemoryMonitor();
  updateSfMState();
  runNextSfMStep(run);
}

void NimbrelStudioModel::finishSfMTask(const TaskHandlePointer& run,
                                       const std::optional<std::string>& failure, bool cancelled) {
  if (sfmTask_ != run) return;
  // Taken before the running step is cleared below, as it decides whether the outcome belongs to a
  // row or only to an alert.
  const std::optional<SfMStepKind> step = runningSfMStep_;
  flushOperationLog();
  activeRunner_.reset();
  setRunningSfMStep(std::nullopt);
  stopSfMMemoryMonitor();
  sfmQueue_.clear();
  endWorkspaceTask(WorkspaceTask::sfm, run);
  refreshWorkspaceState();
  // The refresh reads the records on disk, where the ended step left none; its own outcome is
  // shown over that.
  if (cancelled) {
    if (step) markSfMStepCancelled(*step);
  } else if (failure) {
    if (step) {
      markSfMStepFailed(*step, *failure);
    } else {
      showError(*failure);
    }
  }
  // Applies only when a chain is under way and a step ended early; a task that completed has
  // nothing to restore.
  if (step && (cancelled || failure) && chainRun_) {
    // The chain's own refresh at its end would hide the step's outcome again.
    const SfMStepKind ended = *step;
    // A copy, because the callback outlives the parameter. It is dereferenced only when the step
    // was not cancelled, and the condition above then ensures there is a message.
    const std::optional<std::string> message = failure;
    // Sets the row and the status again without calling showError, so the alert already raised for
    // a failure does not come up a second time.
    outcomeAfterChainRefresh_ = [this, ended, cancelled, message] {
      SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
      if (cancelled) {
        setSfmStepEntries(ended, WorkspaceStepState::missing(), 0, "Cancelled");
        setStatusMessage("Cancelled");
      } else {
        setSfmStepEntries(ended, WorkspaceStepState::failed(*message), 0, *message);
        setStatusMessage("Ready");
      }
      setSfmStepElapsedSeconds(elapsed);
      setProgress(0);
      updateSfMState();
    };
  }
  continueChainAfter(WorkspaceTask::sfm);
}

// Without a COLMAP path the settings get an empty one rather than an error; makeColmapRunner
// refuses that case before it calls this.
colmap::ColmapSfMRunnerSettings NimbrelStudioModel::colmapRunnerSettings(
    const fs::path& sfmFolder, const records::ExtractionMetadata& extraction) const {
  records::PreparedInput prepared = records::preparedInputFromExtractionMetadata(extraction);
  // The workspace's choices, then what the model decides over them: the prepared images already
  // carry the masks and the 360 views, and some options apply only where COLMAP and the input
  // allow them.
  colmap::ColmapSfMRunnerSettings settings = colmap::colmapSettingsFromWorkspace(
      settings_, prepared.originalInputPath, sfmFolder, colmapExecutablePath_.value_or(fs::path()));
  // Has to be read before the next line moves the prepared input away.
  settings.videoInputMode = prepared.videoInputMode;
  settings.preparedInputOverride = std::move(prepared);
  // A stored choice counts only while the option is available: switched on but unavailable gives
  // false, and the workspace keeps the choice. The feature sensitivity and the spherical maximum
  // below follow the same rule.
  settings.useExhaustiveMatching =
      isExhaustiveMatchingAvailable() && settings_.useExhaustiveMatching;
  settings.useHighFeatureSensitivity =
      isHighFeatureSensitivityAvailable() && settings_.useHighFeatureSensitivity;
  settings.maskPeopleIn360 = false;
  settings.maskBottomIn360 = false;
  settings.maskBackgroundInFlatInput = false;
  settings.preparedSphericalResolutionLimit = records::PreparedSphericalResolutionLimit::detail1024;
  settings.sphericalPoseCount = records::SphericalPoseCount::sixteen;
  settings.sphericalFramesPerSecond = records::SphericalFramesPerSecond::three;
  settings.superUserModeEnabled = false;
  settings.superUserMaximumVideoDurationSeconds = std::nullopt;
  // Asks the workspace's super user mode, not the runner's flag switched off just above, so a
  // super user's overlap still reaches the runner; everyone else gets four.
  settings.sphericalSequentialMatchingOverlap =
      settings_.superUserModeEnabled ? settings_.sphericalSequentialMatchingOverlap
                                : records::SphericalSequentialMatchingOverlap::four;
  settings.sphericalColmapMaxEnabled =
      isSphericalColmapMaxAvailable() && settings_.sphericalColmapMaxEnabled;
  // COLMAP's threads are chosen against the same memory figure the warnings use.
  settings.machine = colmap::ColmapMachine{services_.physicalMemoryBytes(),
                                           colmap::ColmapMachine::current().processorCount};
  return settings;
}

// Both handlers are passed through the caller thread and check the task handle there, so output or
// a process identifier that arrives after the task's end is ignored. The runner also gets the
// task's token, which ties it to the task's cancellation.
std::shared_ptr<colmap::ColmapSfMRunner> NimbrelStudioModel::makeColmapRunner(
    const fs::path& sfmFolder, const records::ExtractionMetadata& extraction,
    const TaskHandlePointer& run) {
  if (settings_.sfmBackend.value != SfMBackend::colmap) {
    throw NimbrelStudioModelError("This structure-from-motion backend is not available on this computer.");
  }
  if (!colmapExecutablePath_) throw colmap::ColmapSfMError::missingExecutable();
  colmap::ColmapSfMRunnerSettings settings = colmapRunnerSettings(sfmFolder, extraction);

  std::shared_ptr<tasks::CallerThread> caller = std::make_shared<QtCallerThread>(mailbox_);
  tasks::LogHandler log = tasks::onCallerThread(caller, tasks::LogHandler([this, run](const std::string& text) {
    if (sfmTask_ == run) appendOperationLog(text);
  }));
  tasks::ProcessIdentifierHandler processIdentifier = tasks::onCallerThread(
      caller, tasks::ProcessIdentifierHandler([this, run](std::optional<std::int64_t> pid) {
        if (sfmTask_ == run) handleSfMProcessIdentifier(pid);
      }));
  return services_.makeColmapRunner(std::move(settings), std::move(log),
                                    std::move(processIdentifier), run->token());
}

// Invalidates forwards only. For matching, the feature record and its file stay, while the
// matching and sparse model records go; the sparse model's file goes in every case, since it
// depends on all the steps. The splat values are reset too, as they came from the SfM result being
// replaced.
void NimbrelStudioModel::resetSfMOutputs(SfMStepKind step, const fs::path& sfmFolder) {
  stopSfMMemoryMonitor();
  switch (step) {
    case SfMStepKind::features:
      setSfmFeatureMetadata(std::nullopt);
      setSfmMatchingMetadata(std::nullopt);
      setSfmMetadata(std::nullopt);
      removeFileIfPresent(records::sfmFeatureMetadataFileName, sfmFolder);
      removeFileIfPresent(records::sfmMatchingMetadataFileName, sfmFolder);
      break;
    case SfMStepKind::matching:
      setSfmMatchingMetadata(std::nullopt);
      setSfmMetadata(std::nullopt);
      removeFileIfPresent(records::sfmMatchingMetadataFileName, sfmFolder);
      break;
    case SfMStepKind::sparseModel:
      setSfmMetadata(std::nullopt);
      break;
  }
  removeFileIfPresent(records::sfmMetadataFileName, sfmFolder);
  bool reached = false;
  for (SfMStepKind kind : records::allSfMStepKinds) {
    // Stays true once the given step is met: for matching the loop passes over features and resets
    // matching and the sparse model.
    reached = reached || kind == step;
    if (!reached) continue;
    setSfmStepEntries(kind, WorkspaceStepState::missing(), 0, sfmStepReadinessMessage(kind));
  }
  setSummary(std::nullopt);
  setSparseFolder(std::nullopt);
  setProgress(0);
  setStatusMessage("Ready for SFM");
  setSfmElapsedSeconds(std::nullopt);
  setSplatSummary(std::nullopt);
  setSplatFile(std::nullopt);
  setSplatSpzFile(std::nullopt);
  setSplatRadFile(std::nullopt);
  setSplatState(SplatWorkflowState::idle());
  setConversionProgress(0);
  setConversionStatusMessage("Ready");
  resetSplatProgressDetails();
}

void NimbrelStudioModel::applySfMStepProgress(SfMStepKind step, double fraction,
                                              const std::string& message, double startedAt) {
  double elapsedSeconds = services_.steadySeconds() - startedAt;
  // A running step's bar only moves forward: the runner's reports come from several sources (a
  // command's window, its time estimate, the mapper's fallback restarting its window) that need
  // not agree, and a bar that falls back reads as lost work.
  const auto shown = sfmStepProgress_.find(step);
  const auto state = sfmStepStates_.find(step);
  if (shown != sfmStepProgress_.end() && state != sfmStepStates_.end() &&
      state->second.state == WorkspaceStepState::Case::running) {
    // With 0.4 on the bar, a report of 0.25 leaves it at 0.4 and one of 0.5 moves it on. The
    // message and the elapsed time are taken from each report either way.
    fraction = std::max(fraction, shown->second);
  }
  setSfmStepEntries(step, WorkspaceStepState::running(), fraction, message);
  SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
  elapsed[step] = elapsedSeconds;
  setSfmStepElapsedSeconds(elapsed);
  setProgress(fraction);
  setStatusMessage(message);
}

// Measures the time again at the end, so the step's final figure also covers what passed after its
// last progress report.
void NimbrelStudioModel::completeSfMStep(SfMStepKind step, const std::string& message,
                                         double startedAt) {
  double elapsedSeconds = services_.steadySeconds() - startedAt;
  setSfmStepEntries(step, WorkspaceStepState::valid(), 1.0, message);
  SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
  elapsed[step] = elapsedSeconds;
  setSfmStepElapsedSeconds(elapsed);
  setProgress(1.0);
  setStatusMessage(message);
  // The SfM's own time is that of the sparse model step, not a sum: steps of 40, 60 and 120
  // seconds give 120.
  if (step == SfMStepKind::sparseModel) setSfmElapsedSeconds(elapsedSeconds);
}

void NimbrelStudioModel::markSfMStepCancelled(SfMStepKind step) {
  // The step keeps the last elapsed time it reported.
  SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
  // Adds an entry without a time only where the step has none, as when it was cancelled before its
  // first report; a time already there is not overwritten.
  elapsed.try_emplace(step, std::nullopt);
  setSfmStepEntries(step, WorkspaceStepState::missing(), 0, "Cancelled");
  setSfmStepElapsedSeconds(elapsed);
  setStatusMessage("Cancelled");
  setProgress(0);
  updateSfMState();
}

// The message goes to the row, the failed state and the alert, which leaves the status text free
// to return to "Ready".
void NimbrelStudioModel::markSfMStepFailed(SfMStepKind step, const std::string& message) {
  SfMStepElapsedMap elapsed = sfmStepElapsedSeconds_;
  elapsed.try_emplace(step, std::nullopt);
  setSfmStepEntries(step, WorkspaceStepState::failed(message), 0, message);
  setSfmStepElapsedSeconds(elapsed);
  showError(message);
  setStatusMessage("Ready");
  setProgress(0);
  updateSfMState();
}

void NimbrelStudioModel::cancelSfMTask() {
  // The task first: the runner's step then ends as a cancellation when its process is ended,
  // never as a failed command.
  if (sfmTask_) sfmTask_->cancel();
  // Empty between steps and before the first runner is made; the cancelled handle alone then stops
  // the queue at the next runNextSfMStep.
  if (activeRunner_) activeRunner_->cancel();
}

}  // namespace nimbrel::model
