#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

// Setters of values without an observer: assign, then notify.
#define NIMBREL_PLAIN_SETTER(Type, name, setter) \
  void NimbrelStudioModel::setter(Type value) {  \
    name##_ = std::move(value);                  \
    emit name##Changed();                        \
  }

NIMBREL_PLAIN_SETTER(std::string, workspaceName, setWorkspaceName)
NIMBREL_PLAIN_SETTER(WorkspaceStepState, extractionState, setExtractionState)
NIMBREL_PLAIN_SETTER(WorkspaceStepState, sfmState, setSfmState)
NIMBREL_PLAIN_SETTER(SfMStepStateMap, sfmStepStates, setSfmStepStates)
NIMBREL_PLAIN_SETTER(WorkspaceStepState, cloudUploadState, setCloudUploadState)
NIMBREL_PLAIN_SETTER(SplatWorkflowState, splatState, setSplatState)
NIMBREL_PLAIN_SETTER(double, extractionProgress, setExtractionProgress)
NIMBREL_PLAIN_SETTER(std::string, extractionStatusMessage, setExtractionStatusMessage)
NIMBREL_PLAIN_SETTER(std::optional<double>, extractionEstimatedRemainingSeconds,
                     setExtractionEstimatedRemainingSeconds)
NIMBREL_PLAIN_SETTER(std::optional<double>, extractionElapsedSeconds, setExtractionElapsedSeconds)
NIMBREL_PLAIN_SETTER(double, progress, setProgress)
NIMBREL_PLAIN_SETTER(SfMStepProgressMap, sfmStepProgress, setSfmStepProgress)
NIMBREL_PLAIN_SETTER(std::string, statusMessage, setStatusMessage)
NIMBREL_PLAIN_SETTER(std::optional<double>, sfmElapsedSeconds, setSfmElapsedSeconds)
NIMBREL_PLAIN_SETTER(SfMStepElapsedMap, sfmStepElapsedSeconds, setSfmStepElapsedSeconds)
NIMBREL_PLAIN_SETTER(SfMStepTextMap, sfmStepStatusMessages, setSfmStepStatusMessages)
NIMBREL_PLAIN_SETTER(std::optional<SfMStepKind>, runningSfMStep, setRunningSfMStep)
NIMBREL_PLAIN_SETTER(std::string, operationLog, setOperationLog)
NIMBREL_PLAIN_SETTER(double, cloudUploadProgress, setCloudUploadProgress)
NIMBREL_PLAIN_SETTER(std::string, cloudUploadStatusMessage, setCloudUploadStatusMessage)
NIMBREL_PLAIN_SETTER(std::optional<records::ExtractionMetadata>, extractionMetadata,
                     setExtractionMetadata)
NIMBREL_PLAIN_SETTER(std::optional<records::SFMFeatureMetadata>, sfmFeatureMetadata,
                     setSfmFeatureMetadata)
NIMBREL_PLAIN_SETTER(std::optional<records::SFMMatchingMetadata>, sfmMatchingMetadata,
                     setSfmMatchingMetadata)
NIMBREL_PLAIN_SETTER(std::optional<records::SFMMetadata>, sfmMetadata, setSfmMetadata)
NIMBREL_PLAIN_SETTER(std::optional<records::CloudUploadMetadata>, cloudUploadMetadata,
                     setCloudUploadMetadata)
NIMBREL_PLAIN_SETTER(std::optional<records::ExportSummary>, summary, setSummary)
NIMBREL_PLAIN_SETTER(std::optional<Path>, sparseFolder, setSparseFolder)
NIMBREL_PLAIN_SETTER(double, conversionProgress, setConversionProgress)
NIMBREL_PLAIN_SETTER(std::string, conversionStatusMessage, setConversionStatusMessage)
NIMBREL_PLAIN_SETTER(std::optional<trainer::SplatConversionSummary>, splatSummary, setSplatSummary)
NIMBREL_PLAIN_SETTER(std::optional<Path>, splatFile, setSplatFile)
NIMBREL_PLAIN_SETTER(std::optional<Path>, splatSpzFile, setSplatSpzFile)
NIMBREL_PLAIN_SETTER(std::optional<Path>, splatRadFile, setSplatRadFile)
NIMBREL_PLAIN_SETTER(std::optional<trainer::SplatConversionPhase>, splatConversionPhase,
                     setSplatConversionPhase)
NIMBREL_PLAIN_SETTER(std::int64_t, splatCurrentIteration, setSplatCurrentIteration)
NIMBREL_PLAIN_SETTER(std::int64_t, splatTotalIterations, setSplatTotalIterations)
NIMBREL_PLAIN_SETTER(std::optional<std::int64_t>, splatLiveCount, setSplatLiveCount)
NIMBREL_PLAIN_SETTER(std::optional<double>, splatEstimatedRemainingSeconds,
                     setSplatEstimatedRemainingSeconds)
NIMBREL_PLAIN_SETTER(std::optional<double>, splatElapsedSeconds, setSplatElapsedSeconds)
NIMBREL_PLAIN_SETTER(bool, isStopAndExportRequested, setIsStopAndExportRequested)
NIMBREL_PLAIN_SETTER(std::optional<Path>, cloudUploadZipFile, setCloudUploadZipFile)
NIMBREL_PLAIN_SETTER(std::optional<double>, inputVideoDurationSeconds, setInputVideoDurationSeconds)
NIMBREL_PLAIN_SETTER(std::string, errorMessage, setErrorMessage)
NIMBREL_PLAIN_SETTER(bool, isShowingError, setIsShowingError)
NIMBREL_PLAIN_SETTER(std::string, memoryWarningMessage, setMemoryWarningMessage)
NIMBREL_PLAIN_SETTER(bool, isShowingMemoryWarning, setIsShowingMemoryWarning)
NIMBREL_PLAIN_SETTER(std::vector<RecentWorkspace>, recentWorkspaces, setRecentWorkspaces)
NIMBREL_PLAIN_SETTER(std::optional<std::string>, extractionRuntimeMemoryText,
                     setExtractionRuntimeMemoryText)
NIMBREL_PLAIN_SETTER(std::optional<std::string>, sfmRuntimeMemoryText, setSfmRuntimeMemoryText)
NIMBREL_PLAIN_SETTER(std::optional<std::string>, splatRuntimeMemoryText, setSplatRuntimeMemoryText)

#undef NIMBREL_PLAIN_SETTER

NimbrelStudioModel::NimbrelStudioModel(NimbrelStudioConfiguration configuration,
                                       ModelServices services,
                                       CloudArchiveRunnerFactory cloudArchiveRunnerFactory,
                                       QObject* parent)
    : QObject(parent),
      configuration_(std::move(configuration)),
      services_(std::move(services)),
      mailbox_(std::make_shared<UiThreadMailbox>()),
      recordSaver_(std::make_unique<WorkspaceRecordSaver>(
          &records::writeWorkspaceMetadata, [mailbox = mailbox_, this](const std::string& message) {
            // The mailbox drops this once the model is gone, so `this` is only used while it lives.
            mailbox->post([this, message] { showError(message); });
          })),
      cloudArchiveRunnerFactory_(std::move(cloudArchiveRunnerFactory)) {
  // Values are stored directly: creation runs no observer. The settings start as a new
  // workspace's (`settings_`'s own defaults).
  inputAnalysis_ = InputAnalysis{InputKind::none, false, false, "Choose an input."};
  extractionState_ = WorkspaceStepState::missing();
  sfmState_ = WorkspaceStepState::missing();
  cloudUploadState_ = WorkspaceStepState::missing();
  splatState_ = SplatWorkflowState::idle();
  for (SfMStepKind step : records::allSfMStepKinds) {
    sfmStepStates_[step] = WorkspaceStepState::missing();
    sfmStepProgress_[step] = 0;
    sfmStepElapsedSeconds_[step] = std::nullopt;
    sfmStepStatusMessages_[step] = "Ready";
  }
  extractionStatusMessage_ = "Choose a workspace to begin.";
  statusMessage_ = "Ready";
  cloudUploadStatusMessage_ = "Ready";
  conversionStatusMessage_ = "Ready";
  recentWorkspaces_ = loadValidatedRecentWorkspaces();
  sfmTaskStarter_ = [this](const std::vector<SfMStepKind>& steps) { startSfMTask(steps); };
}

NimbrelStudioModel::~NimbrelStudioModel() {
  // Results still on their way find the mailbox closed and are dropped; the monitors' timers
  // and a held sleep inhibition go with their owners below. Running tasks are not cancelled. The
  // record saver writes what is pending before it goes.
  mailbox_->close();
}

// ---- Observed setters --------------------------------------------------------------------------

void NimbrelStudioModel::setInputPath(std::optional<Path> value) {
  if (refuseSelectionChangeWhileBusy("input")) return;
  inputPath_ = std::move(value);
  emit inputPathChanged();
  inputPathDidChange();
}

void NimbrelStudioModel::setOutputFolder(std::optional<Path> value) {
  if (!isResolvingWorkspaceSelection_ && refuseSelectionChangeWhileBusy("workspace")) return;
  outputFolder_ = std::move(value);
  emit outputFolderChanged();
  if (!isResolvingWorkspaceSelection_) outputFolderDidChange();
}

void NimbrelStudioModel::setColmapExecutablePath(std::optional<Path> value) {
  colmapExecutablePath_ = std::move(value);
  emit colmapExecutablePathChanged();
  ensureColmapBackend();
  refreshAndSave();
}

void NimbrelStudioModel::setInputAnalysis(InputAnalysis value) {
  inputAnalysis_ = std::move(value);
  emit inputAnalysisChanged();
  ensureColmapBackend();
  fallBackToLocalReconstructionIfNeeded();
}

void NimbrelStudioModel::refreshAndSave() {
  refreshWorkspaceState();
  if (!isApplyingWorkspaceMetadata_ && outputFolder_) saveWorkspaceMetadata(inputPath_);
}

void NimbrelStudioModel::showError(const std::string& message) {
  setErrorMessage(message);
  setIsShowingError(true);
}

bool NimbrelStudioModel::refuseSelectionChangeWhileBusy(const char* what) {
  if (!isAnyWorkspaceTaskRunning()) return false;
  showError(std::string("Stop the running step before choosing another ") + what + ".");
  return true;
}

// ---- Task handles ------------------------------------------------------------------------------

TaskHandlePointer& NimbrelStudioModel::taskSlot(WorkspaceTask task) {
  switch (task) {
    case WorkspaceTask::extraction: return extraction_.handle_;
    case WorkspaceTask::sfm: return sfm_.handle_;
    case WorkspaceTask::cloudUpload: return cloudUploadTask_;
    case WorkspaceTask::conversion: return splat_.handle_;
    case WorkspaceTask::runAll: return runAllTask_;
    case WorkspaceTask::localReconstruction: return localReconstructionTask_;
  }
  return extraction_.handle_;
}

const TaskHandlePointer& NimbrelStudioModel::taskHandle(WorkspaceTask task) const {
  return const_cast<NimbrelStudioModel*>(this)->taskSlot(task);
}

TaskHandlePointer NimbrelStudioModel::beginWorkspaceTask(WorkspaceTask task) {
  auto handle = std::make_shared<TaskHandle>();
  taskSlot(task) = handle;
  updateSleepPrevention();
  emit workspaceTasksChanged();
  return handle;
}

void NimbrelStudioModel::endWorkspaceTask(WorkspaceTask task, const TaskHandlePointer& handle) {
  TaskHandlePointer& slot = taskSlot(task);
  // A newer task of the same step keeps its handle.
  if (slot != handle) return;
  slot.reset();
  updateSleepPrevention();
  emit workspaceTasksChanged();
}

void NimbrelStudioModel::updateSleepPrevention() {
  if (isAnyWorkspaceTaskRunning()) {
    if (!sleepActivity_ && services_.sleepInhibitor) {
      sleepActivity_ = services_.sleepInhibitor("Nimbrel Studio is running a workspace task.");
    }
  } else {
    sleepActivity_.reset();
  }
}

// ---- Memory monitors ---------------------------------------------------------------------------

std::shared_ptr<void>& NimbrelStudioModel::monitorSlot(MemoryMonitor monitor) {
  switch (monitor) {
    case MemoryMonitor::extraction: return extractionMemoryMonitor_;
    case MemoryMonitor::sfm: return sfmMemoryMonitor_;
    case MemoryMonitor::splat: return splatMemoryMonitor_;
  }
  return extractionMemoryMonitor_;
}

void NimbrelStudioModel::startMemoryMonitor(MemoryMonitor monitor,
                                            std::chrono::milliseconds interval,
                                            std::function<std::optional<std::string>()> sample) {
  stopMemoryMonitor(monitor);
  auto publish = [this, monitor, sample = std::move(sample)] {
    std::optional<std::string> text = sample();
    switch (monitor) {
      case MemoryMonitor::extraction: setExtractionRuntimeMemoryText(text); break;
      case MemoryMonitor::sfm: setSfmRuntimeMemoryText(text); break;
      case MemoryMonitor::splat: setSplatRuntimeMemoryText(text); break;
    }
  };
  publish();
  // The token is the model's own, so the tick never outlives the model.
  monitorSlot(monitor) = services_.startTimer(interval, true, std::move(publish));
}

void NimbrelStudioModel::stopMemoryMonitor(MemoryMonitor monitor) {
  monitorSlot(monitor).reset();
  switch (monitor) {
    case MemoryMonitor::extraction: setExtractionRuntimeMemoryText(std::nullopt); break;
    case MemoryMonitor::sfm: setSfmRuntimeMemoryText(std::nullopt); break;
    case MemoryMonitor::splat: setSplatRuntimeMemoryText(std::nullopt); break;
  }
}

bool NimbrelStudioModel::isMemoryMonitorRunning(MemoryMonitor monitor) const {
  return const_cast<NimbrelStudioModel*>(this)->monitorSlot(monitor) != nullptr;
}

}  // namespace nimbrel::model
