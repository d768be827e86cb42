#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <QEventLoop>
#include <QTimer>

#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

using Case = WorkspaceStepState::Case;

namespace {
constexpr const char* runAllRefusal = "Choose a workspace and input before running all steps.";
}  // namespace

void NimbrelStudioModel::requestRunAllSteps() {
  if (state_.isReadingWorkspace) return;
  if (!canRunAllSteps()) {
    showError(runAllRefusal);
    return;
  }
  if (state_.extractionState.state != Case::valid &&
      state_.settings.reconstructionMode.value == ReconstructionMode::local && isSphericalInput()) {
    if (std::optional<std::string> warning = sphericalSfMMemoryEstimate().warningMessage()) {
      showMemoryWarning(*warning, MemoryWarningAction::allSteps);
      return;
    }
  }
  // Prepared flat images: COLMAP's own peak is known from them, even at one thread.
  if (state_.extractionState.state == Case::valid &&
      state_.settings.reconstructionMode.value == ReconstructionMode::local &&
      state_.sfmState.state != Case::valid) {
    if (const auto estimate = colmapSfMMemoryEstimate()) {
      if (std::optional<std::string> warning = estimate->warningMessage()) {
        showMemoryWarning(*warning, MemoryWarningAction::allSteps);
        return;
      }
    }
  }
  runAllSteps();
}

void NimbrelStudioModel::showMemoryWarning(const std::string& message, MemoryWarningAction action) {
  setMemoryWarningMessage(message);
  pendingMemoryWarningAction_ = action;
  setIsShowingMemoryWarning(true);
}

void NimbrelStudioModel::cancelMemoryWarning() {
  pendingMemoryWarningAction_.reset();
  setMemoryWarningMessage(std::string());
}

void NimbrelStudioModel::continueAfterMemoryWarning() {
  std::optional<MemoryWarningAction> action = pendingMemoryWarningAction_;
  pendingMemoryWarningAction_.reset();
  setMemoryWarningMessage(std::string());
  if (action == MemoryWarningAction::allSteps) {
    runAllSteps();
  } else if (action == MemoryWarningAction::splatConversion) {
    startSplatConversion();
  }
}

void NimbrelStudioModel::requestSplatConversion() {
  if (std::optional<std::string> warning = splatMemoryEstimate().warningMessage()) {
    showMemoryWarning(*warning, MemoryWarningAction::splatConversion);
    return;
  }
  startSplatConversion();
}

void NimbrelStudioModel::runAllSteps() {
  // The chain's task and its first step start together: the window hears of them once.
  const StateTransaction starting(*this);
  // Until the workspace is read, what is already done is not known.
  if (isAnyWorkspaceTaskRunning() || state_.isReadingWorkspace) return;
  if (!state_.outputFolder || !state_.inputPath) {
    showError(runAllRefusal);
    return;
  }
  if (!state_.inputAnalysis.isSupported) {
    showError(state_.inputAnalysis.message);
    return;
  }
  if (state_.settings.reconstructionMode.value == ReconstructionMode::local) {
    if (std::optional<std::string> message = sfmBackendUnavailableMessage()) {
      showError(*message);
      return;
    }
  }
  outcomeAfterChainRefresh_ = nullptr;
  chainTask_ = WorkspaceTask::runAll;
  chainRun_ = beginWorkspaceTask(WorkspaceTask::runAll);
  if (state_.extractionState.state == Case::valid) {
    afterChainExtraction();
    return;
  }
  startExtraction();
  if (extraction_.handle()) {
    chainStage_ = ChainStage::awaitingExtraction;
    return;
  }
  afterChainExtraction();
}

void NimbrelStudioModel::runLocalReconstruction() {
  // The chain's task and its first step start together: the window hears of them once.
  const StateTransaction starting(*this);
  if (isAnyWorkspaceTaskRunning()) return;
  if (!state_.outputFolder || !state_.inputPath || !state_.inputAnalysis.isSupported ||
      state_.extractionState.state != Case::valid) {
    showError("Prepare images before running reconstruction.");
    return;
  }
  if (state_.settings.reconstructionMode.value == ReconstructionMode::cloud) {
    showError("Switch to Local reconstruction to run SFM and splat generation.");
    return;
  }
  if (std::optional<std::string> message = sfmBackendUnavailableMessage()) {
    showError(*message);
    return;
  }
  outcomeAfterChainRefresh_ = nullptr;
  chainTask_ = WorkspaceTask::localReconstruction;
  chainRun_ = beginWorkspaceTask(WorkspaceTask::localReconstruction);
  runReconstructionChain();
}

void NimbrelStudioModel::afterChainExtraction() {
  if (chainRun_->isCancelled() || state_.extractionState.state != Case::valid ||
      state_.settings.reconstructionMode.value == ReconstructionMode::cloud) {
    endChain();
    return;
  }
  runReconstructionChain();
}

void NimbrelStudioModel::runReconstructionChain() {
  if (state_.sfmState.state == Case::valid) {
    afterChainSfM();
    return;
  }
  runSfM();
  if (sfm_.handle()) {
    chainStage_ = ChainStage::awaitingSfM;
    return;
  }
  afterChainSfM();
}

void NimbrelStudioModel::afterChainSfM() {
  if (chainRun_->isCancelled() || state_.sfmState.state != Case::valid ||
      state_.splatState.state == SplatWorkflowState::Case::complete) {
    endChain();
    return;
  }
  if (std::optional<std::string> warning = splatMemoryEstimate().warningMessage()) {
    showMemoryWarning(*warning, MemoryWarningAction::splatConversion);
    endChain();
    return;
  }
  startSplatConversion();
  if (splat_.handle()) {
    chainStage_ = ChainStage::awaitingSplat;
    return;
  }
  endChain();
}

bool NimbrelStudioModel::showOutcomeAfterChain(std::function<void()> show) {
  if (!chainRun_) return false;
  outcomeAfterChainRefresh_ = std::move(show);
  return true;
}

void NimbrelStudioModel::restoringAlert(const std::function<void()>& change) {
  const bool showing = state_.isShowingError;
  const std::string message = state_.errorMessage;
  change();
  // Only what the change moved goes back: an alert re-sent unchanged would be heard again.
  if (state_.errorMessage != message) setErrorMessage(message);
  if (state_.isShowingError != showing) setIsShowingError(showing);
}

void NimbrelStudioModel::continueChainAfter(WorkspaceTask step) {
  if (!chainRun_) return;
  const ChainStage stage = chainStage_;
  if ((stage == ChainStage::awaitingExtraction && step != WorkspaceTask::extraction) ||
      (stage == ChainStage::awaitingSfM && step != WorkspaceTask::sfm) ||
      (stage == ChainStage::awaitingSplat && step != WorkspaceTask::conversion) ||
      stage == ChainStage::none || stage == ChainStage::handingOn) {
    return;
  }
  // The step's result may reach this thread just ahead of a Cancel the user clicked as it ended,
  // while the button was still drawn. The next step starts only once what is already queued here
  // has been taken, so that click stops the chain (`stopChainHandingOnFrom`) and the step it
  // clicked on stays done, rather than being lost on a step that no longer runs.
  chainStage_ = ChainStage::handingOn;
  chainHandingOnFrom_ = step;
  mailbox_->post([this, run = chainRun_, stage] {
    // The mailbox closes as the model goes, so `this` lives while this runs.
    if (chainRun_ != run || chainStage_ != ChainStage::handingOn) return;
    chainStage_ = ChainStage::none;
    switch (stage) {
      case ChainStage::awaitingExtraction: afterChainExtraction(); break;
      case ChainStage::awaitingSfM: afterChainSfM(); break;
      case ChainStage::awaitingSplat: endChain(); break;
      case ChainStage::none:
      case ChainStage::handingOn: break;
    }
  });
}

void NimbrelStudioModel::stopChainHandingOnFrom(WorkspaceTask step) {
  if (chainRun_ && chainStage_ == ChainStage::handingOn && chainHandingOnFrom_ == step) {
    chainRun_->cancel();
  }
}

void NimbrelStudioModel::cancelExtraction() {
  extraction_.cancel();
  stopChainHandingOnFrom(WorkspaceTask::extraction);
}

void NimbrelStudioModel::cancelSfMTask() {
  sfm_.cancel();
  stopChainHandingOnFrom(WorkspaceTask::sfm);
}

void NimbrelStudioModel::cancelSplatConversion() {
  splat_.cancel();
  stopChainHandingOnFrom(WorkspaceTask::conversion);
}

void NimbrelStudioModel::endChain() {
  TaskHandlePointer run = std::move(chainRun_);
  chainRun_.reset();
  chainStage_ = ChainStage::none;
  endWorkspaceTask(chainTask_, run);
  refreshWorkspaceState(std::exchange(outcomeAfterChainRefresh_, nullptr));
}

void NimbrelStudioModel::cancelAllTasks() {
  // Every stop asked for at once is one change; each step's end then follows as its own, and
  // stops its own RAM monitor once its work has stopped.
  const StateTransaction cancelling(*this);
  if (runAllTask_) runAllTask_->cancel();
  if (localReconstructionTask_) localReconstructionTask_->cancel();
  extraction_.cancel();
  // The task before the process, so the step ends as a cancel and not as a failed command.
  cancelSfMTask();
  cancelCloudUpload();
  cancelSplatConversion();
}

void NimbrelStudioModel::cancelAllWorkForQuit() {
  quitting_.cancel();
  if (colmapRefreshTask_) colmapRefreshTask_->cancel();
  // The input's readings end at their next stretch of a file rather than hold the app's end.
  if (inputAnalysisTask_) inputAnalysisTask_->cancel();
  if (inputDurationTask_) inputDurationTask_->cancel();
  cancelAllTasks();
}

bool NimbrelStudioModel::hasRunningChildProcesses() const {
  return sfm_.hasRunner() || splat_.control() != nullptr;
}

bool NimbrelStudioModel::waitForChildProcesses(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // A step lets go of its runner only once its process has been reaped and its result has
  // reached this thread, so the events must keep flowing while the quit waits. A child that
  // ignores the polite stop never reports: the short polls keep the deadline.
  constexpr auto pollInterval = std::chrono::milliseconds(20);
  while (hasRunningChildProcesses()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    QEventLoop loop;
    const auto pause =
        std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, pollInterval));
    QTimer::singleShot(pause, &loop, [&loop] { loop.quit(); });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  return true;
}

std::shared_ptr<CloudArchiveRunning> NimbrelStudioModel::defaultCloudArchiveRunnerFactory() {
  return std::make_shared<ZipCloudArchiveRunner>();
}

void NimbrelStudioModel::cancelCloudUpload() {
  if (activeCloudArchiveRunner_) activeCloudArchiveRunner_->cancel();
  if (cloudUploadTask_) cloudUploadTask_->cancel();
}

}  // namespace nimbrel::model
