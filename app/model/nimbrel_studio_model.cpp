/*
 * Stores the workspace model's values in `state_` and tells listeners of each change through
 * `publish`, with the slice a value belongs to and, for some values, a signal of its own. Plain
 * setters store and publish; the hand-written ones first open a transaction and then run the work
 * their change sets off, so both reach a view together. Running steps and memory monitors are each
 * represented by a pointer in a slot, and a filled slot is what counts as running. A new input or
 * workspace is refused while a step runs, and the destructor closes the mailbox before it cancels
 * the remaining work.
 */
#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

// Emits the writer's members for these three slices in this translation unit. Code that writes
// through another slice has to get its instantiation elsewhere.
template class StateSliceWriter<StateSlice::extraction>;
template class StateSliceWriter<StateSlice::sfm>;
template class StateSliceWriter<StateSlice::splat>;

namespace {

using ValueSignal = void (NimbrelStudioModel::*)();

// The signal of its own that a published value has beside `stateChanged`'s slice (none: the slice
// alone), for the value's setter and for a refresh that announces only what it changed.
template <auto field>
constexpr ValueSignal valueSignal = nullptr;
// Specialises `valueSignal` for one field and builds the signal's name by pasting: `inputPath`
// gives `inputPathChanged`. A field left out of the list still compiles, falls back to `nullptr`
// and is announced by its slice alone, so a new signal also needs its line here. The list has to
// stand before the setters, because a specialisation must be declared before its first use.
#define NIMBREL_VALUE_SIGNAL(name) \
  template <>                     \
  constexpr ValueSignal valueSignal<&ModelState::name> = &NimbrelStudioModel::name##Changed;
NIMBREL_VALUE_SIGNAL(inputPath)
NIMBREL_VALUE_SIGNAL(outputFolder)
NIMBREL_VALUE_SIGNAL(workspaceName)
NIMBREL_VALUE_SIGNAL(colmapExecutablePath)
NIMBREL_VALUE_SIGNAL(colmapCapabilities)
NIMBREL_VALUE_SIGNAL(inputAnalysis)
NIMBREL_VALUE_SIGNAL(extractionState)
NIMBREL_VALUE_SIGNAL(sfmState)
NIMBREL_VALUE_SIGNAL(cloudUploadState)
NIMBREL_VALUE_SIGNAL(splatState)
NIMBREL_VALUE_SIGNAL(operationLog)
NIMBREL_VALUE_SIGNAL(summary)
NIMBREL_VALUE_SIGNAL(splatSummary)
NIMBREL_VALUE_SIGNAL(splatTotalIterations)
NIMBREL_VALUE_SIGNAL(inputVideoDurationSeconds)
NIMBREL_VALUE_SIGNAL(errorMessage)
NIMBREL_VALUE_SIGNAL(isShowingError)
NIMBREL_VALUE_SIGNAL(isShowingMemoryWarning)
NIMBREL_VALUE_SIGNAL(recentWorkspaces)
#undef NIMBREL_VALUE_SIGNAL

}  // namespace

// Setters of values without an observer: assign, then notify with the value's slice and its own
// signal, where it has one.
#define NIMBREL_SETTER(Type, name, setter, slice)               \
  void NimbrelStudioModel::setter(Type value) {                 \
    state_.name = std::move(value);                             \
    publish(valueSignal<&ModelState::name>, StateSlice::slice); \
  }

// These setters do not compare: storing the value a field already has still calls `publish`. A
// type with a bare comma, such as `std::map<K, V>`, would be split into two macro arguments, so it
// has to go in under an alias.
NIMBREL_SETTER(std::string, workspaceName, setWorkspaceName, selection)
NIMBREL_SETTER(WorkspaceStepState, extractionState, setExtractionState, extraction)
NIMBREL_SETTER(WorkspaceStepState, sfmState, setSfmState, sfm)
NIMBREL_SETTER(SfMStepStateMap, sfmStepStates, setSfmStepStates, sfm)
NIMBREL_SETTER(WorkspaceStepState, cloudUploadState, setCloudUploadState, cloudUpload)
NIMBREL_SETTER(SplatWorkflowState, splatState, setSplatState, splat)
NIMBREL_SETTER(double, extractionProgress, setExtractionProgress, extraction)
NIMBREL_SETTER(std::string, extractionStatusMessage, setExtractionStatusMessage, extraction)
NIMBREL_SETTER(std::optional<double>, extractionEstimatedRemainingSeconds, setExtractionEstimatedRemainingSeconds, extraction)
NIMBREL_SETTER(std::optional<double>, extractionElapsedSeconds, setExtractionElapsedSeconds, extraction)
NIMBREL_SETTER(double, progress, setProgress, sfm)
NIMBREL_SETTER(SfMStepProgressMap, sfmStepProgress, setSfmStepProgress, sfm)
NIMBREL_SETTER(std::string, statusMessage, setStatusMessage, sfm)
NIMBREL_SETTER(std::optional<double>, sfmElapsedSeconds, setSfmElapsedSeconds, sfm)
NIMBREL_SETTER(SfMStepElapsedMap, sfmStepElapsedSeconds, setSfmStepElapsedSeconds, sfm)
NIMBREL_SETTER(SfMStepTextMap, sfmStepStatusMessages, setSfmStepStatusMessages, sfm)
NIMBREL_SETTER(std::optional<SfMStepKind>, runningSfMStep, setRunningSfMStep, sfm)
NIMBREL_SETTER(std::string, operationLog, setOperationLog, operationLog)
NIMBREL_SETTER(double, cloudUploadProgress, setCloudUploadProgress, cloudUpload)
NIMBREL_SETTER(std::string, cloudUploadStatusMessage, setCloudUploadStatusMessage, cloudUpload)
NIMBREL_SETTER(std::optional<records::ExtractionMetadata>, extractionMetadata, setExtractionMetadata, extraction)
NIMBREL_SETTER(std::optional<records::SFMFeatureMetadata>, sfmFeatureMetadata, setSfmFeatureMetadata, sfm)
NIMBREL_SETTER(std::optional<records::SFMMatchingMetadata>, sfmMatchingMetadata, setSfmMatchingMetadata, sfm)
NIMBREL_SETTER(std::optional<records::SFMMetadata>, sfmMetadata, setSfmMetadata, sfm)
NIMBREL_SETTER(std::optional<records::CloudUploadMetadata>, cloudUploadMetadata, setCloudUploadMetadata, cloudUpload)
NIMBREL_SETTER(std::optional<records::ExportSummary>, summary, setSummary, sfm)
NIMBREL_SETTER(std::optional<Path>, sparseFolder, setSparseFolder, sfm)
NIMBREL_SETTER(double, conversionProgress, setConversionProgress, splat)
NIMBREL_SETTER(std::string, conversionStatusMessage, setConversionStatusMessage, splat)
NIMBREL_SETTER(std::optional<trainer::SplatConversionSummary>, splatSummary, setSplatSummary, splat)
NIMBREL_SETTER(std::optional<Path>, splatFile, setSplatFile, splat)
NIMBREL_SETTER(std::optional<Path>, splatSpzFile, setSplatSpzFile, splat)
NIMBREL_SETTER(std::optional<Path>, splatRadFile, setSplatRadFile, splat)
NIMBREL_SETTER(std::optional<trainer::SplatConversionPhase>, splatConversionPhase, setSplatConversionPhase, splat)
NIMBREL_SETTER(std::int64_t, splatCurrentIteration, setSplatCurrentIteration, splat)
NIMBREL_SETTER(std::int64_t, splatTotalIterations, setSplatTotalIterations, splat)
NIMBREL_SETTER(std::optional<std::int64_t>, splatLiveCount, setSplatLiveCount, splat)
NIMBREL_SETTER(std::optional<double>, splatEstimatedRemainingSeconds, setSplatEstimatedRemainingSeconds, splat)
NIMBREL_SETTER(std::optional<double>, splatElapsedSeconds, setSplatElapsedSeconds, splat)
NIMBREL_SETTER(bool, isStopAndExportRequested, setIsStopAndExportRequested, splat)
NIMBREL_SETTER(std::optional<Path>, cloudUploadZipFile, setCloudUploadZipFile, cloudUpload)
NIMBREL_SETTER(std::optional<double>, inputVideoDurationSeconds, setInputVideoDurationSeconds, input)
NIMBREL_SETTER(std::string, errorMessage, setErrorMessage, alerts)
NIMBREL_SETTER(bool, isShowingError, setIsShowingError, alerts)
NIMBREL_SETTER(std::string, memoryWarningMessage, setMemoryWarningMessage, alerts)
NIMBREL_SETTER(bool, isShowingMemoryWarning, setIsShowingMemoryWarning, alerts)
NIMBREL_SETTER(std::vector<RecentWorkspace>, recentWorkspaces, setRecentWorkspaces, recentWorkspaces)
NIMBREL_SETTER(std::optional<std::string>, extractionRuntimeMemoryText, setExtractionRuntimeMemoryText, runtimeMemory)
NIMBREL_SETTER(std::optional<std::string>, sfmRuntimeMemoryText, setSfmRuntimeMemoryText, runtimeMemory)
NIMBREL_SETTER(std::optional<std::string>, splatRuntimeMemoryText, setSplatRuntimeMemoryText, runtimeMemory)

#undef NIMBREL_SETTER

void NimbrelStudioModel::announceChangesSince(const ModelState& before) {
// Compares each field with its copy in `before` and publishes only on a difference, so a refresh
// that ends in the same values says nothing about them. Two changed fields of one slice make two
// `publish` calls. Equality is the field type's own: two idle `SplatWorkflowState` values that
// differ only in `message` count as equal.
#define NIMBREL_ANNOUNCE_IF_CHANGED(Type, name, setter, slice) \
  if (!(state_.name == before.name)) publish(valueSignal<&ModelState::name>, StateSlice::slice);
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_ANNOUNCE_IF_CHANGED)
#undef NIMBREL_ANNOUNCE_IF_CHANGED
  if (!(state_.settings == before.settings)) {
    // Written out by hand because the signal's name is not the field's name with `Changed` added,
    // which is all the macro can build.
    publish(&NimbrelStudioModel::workspaceSettingsChanged, StateSlice::settings);
  }
  // The reading flag shares its signal with the task handles: `beginWorkspaceTask` and
  // `endWorkspaceTask` publish the same one, so a listener cannot tell from the signal alone which
  // of the two changed.
  if (state_.isReadingWorkspace != before.isReadingWorkspace) {
    publish(&NimbrelStudioModel::workspaceTasksChanged, StateSlice::tasks);
  }
}

// Members are initialised in the order the class declares them, not in the order written here, so
// `mailbox_` must be declared before `recordSaver_`, whose callback copies it. That copy gives the
// callback its own share of the mailbox, which therefore still exists if a write fails while the
// model is being destroyed.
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
  // workspace's (`state_.settings`'s own defaults).
  state_.inputAnalysis = InputAnalysis{InputKind::none, false, false, "Choose an input."};
  state_.extractionState = WorkspaceStepState::missing();
  state_.sfmState = WorkspaceStepState::missing();
  state_.cloudUploadState = WorkspaceStepState::missing();
  state_.splatState = SplatWorkflowState::idle();
  // Gives each step an entry in all four maps, so a reader finds one before any step has run. The
  // elapsed time starts as no value rather than 0, which would read as a measured time.
  for (SfMStepKind step : records::allSfMStepKinds) {
    state_.sfmStepStates[step] = WorkspaceStepState::missing();
    state_.sfmStepProgress[step] = 0;
    state_.sfmStepElapsedSeconds[step] = std::nullopt;
    state_.sfmStepStatusMessages[step] = "Ready";
  }
  state_.extractionStatusMessage = "Choose a workspace to begin.";
  state_.statusMessage = "Ready";
  state_.cloudUploadStatusMessage = "Ready";
  state_.conversionStatusMessage = "Ready";
  state_.recentWorkspaces = loadValidatedRecentWorkspaces();
  syncDerivedState();
  // The starter is a stored function so that a test can put its own in place through
  // `setSfMTaskStarter`; without that, steps go to `startSfMTask`.
  sfmTaskStarter_ = [this](const std::vector<SfMStepKind>& steps) { startSfMTask(steps); };
}

NimbrelStudioModel::~NimbrelStudioModel() {
  // Results still on their way find the mailbox closed and are dropped; the monitors' timers
  // and a held sleep inhibition go with their owners below. The record saver writes what is
  // pending before it goes.
  mailbox_->close();
  // Every task this model runs is cancelled, as the window's quit does: an end of the event loop
  // the window never saw must not leave the app's end waiting for steps nobody will see finish.
  // Nobody is told: the views may be going too.
  blockSignals(true);
  // Has to follow the two calls above: with the mailbox closed and signals blocked, whatever
  // cancelling posts or announces reaches nobody.
  cancelAllWorkForQuit();
}

// ---- Observed setters --------------------------------------------------------------------------

// Each is one transaction with what its change sets off, so a view hears of it once, with the
// state refresh it asked for done.

void NimbrelStudioModel::setInputPath(std::optional<Path> value) {
  // Refusing comes before anything is stored, so a refused call leaves the old input in place and
  // raises only the alert. The caller gets no result to tell it so.
  if (refuseSelectionChangeWhileBusy("input")) return;
  // The transaction needs its name: an unnamed temporary would be destroyed at the semicolon,
  // before `inputPathDidChange` has run.
  const StateTransaction changing(*this);
  state_.inputPath = std::move(value);
  publish(valueSignal<&ModelState::inputPath>, StateSlice::selection);
  inputPathDidChange();
}

void NimbrelStudioModel::setOutputFolder(std::optional<Path> value) {
  // While `isResolvingWorkspaceSelection_` is set, both the busy check and `outputFolderDidChange`
  // are skipped, and only the store and its announcement remain. Code that sets the flag can thus
  // replace the folder during a running step and without entering the change handler again.
  if (!isResolvingWorkspaceSelection_ && refuseSelectionChangeWhileBusy("workspace")) return;
  const StateTransaction changing(*this);
  state_.outputFolder = std::move(value);
  publish(valueSignal<&ModelState::outputFolder>, StateSlice::selection);
  if (!isResolvingWorkspaceSelection_) outputFolderDidChange();
}

void NimbrelStudioModel::setColmapExecutablePath(std::optional<Path> value) {
  const StateTransaction changing(*this);
  state_.colmapExecutablePath = std::move(value);
  publish(valueSignal<&ModelState::colmapExecutablePath>, StateSlice::colmap);
  // Runs before `refreshAndSave`, so that whatever it changes in the state is already there when
  // the state is rederived and the record written.
  ensureColmapBackend();
  refreshAndSave();
}

// Has no busy check, unlike the input and workspace setters, so an analysis is stored even while a
// step runs. Both follow-up calls come after the store and therefore see the new analysis.
void NimbrelStudioModel::setInputAnalysis(InputAnalysis value) {
  const StateTransaction changing(*this);
  state_.inputAnalysis = std::move(value);
  publish(valueSignal<&ModelState::inputAnalysis>, StateSlice::input);
  ensureColmapBackend();
  fallBackToLocalReconstructionIfNeeded();
}

// Rederives in every case but writes only with a workspace folder set. While
// `isApplyingWorkspaceMetadata_` holds, the write is left out, so a setter called midway does not
// save a half-applied record.
void NimbrelStudioModel::refreshAndSave() {
  rederiveWorkspaceState();
  if (!isApplyingWorkspaceMetadata_ && state_.outputFolder) saveWorkspaceMetadata(state_.inputPath);
}

// Sets the text before the flag, so the alert is never raised over an older message. There is no
// queue: a second error replaces the first one's text.
void NimbrelStudioModel::showError(const std::string& message) {
  const StateTransaction alerting(*this);
  setErrorMessage(message);
  setIsShowingError(true);
}

// ---- The window's commands ---------------------------------------------------------------------

void NimbrelStudioModel::dismissError() {
  // The reverse order of `showError`: the flag falls first, so the alert is never up with an empty
  // text.
  const StateTransaction dismissing(*this);
  setIsShowingError(false);
  setErrorMessage("");
}

// Lowers the flag only; the warning's text and the pending action are not touched here.
void NimbrelStudioModel::dismissMemoryWarning() { setIsShowingMemoryWarning(false); }

void NimbrelStudioModel::chooseInput(std::optional<Path> input) { setInputPath(std::move(input)); }

void NimbrelStudioModel::chooseOutputFolder(std::optional<Path> folder) {
  setOutputFolder(std::move(folder));
}

// Returns true when the change was refused, and the caller must then return without storing.
// `what` completes the sentence: "workspace" gives "Stop the running step before choosing another
// workspace."
bool NimbrelStudioModel::refuseSelectionChangeWhileBusy(const char* what) {
  if (!isAnyWorkspaceTaskRunning()) return false;
  showError(std::string("Stop the running step before choosing another ") + what + ".");
  return true;
}

// ---- Task handles ------------------------------------------------------------------------------

TaskHandlePointer& NimbrelStudioModel::taskSlot(WorkspaceTask task) {
  // Returns the member itself, so callers fill and empty the slot through the reference. The
  // switch has no default, which lets the compiler warn about an enumerator without a case.
  switch (task) {
    case WorkspaceTask::extraction: return extractionTask_;
    case WorkspaceTask::sfm: return sfmTask_;
    case WorkspaceTask::cloudUpload: return cloudUploadTask_;
    case WorkspaceTask::conversion: return conversionTask_;
    case WorkspaceTask::runAll: return runAllTask_;
    case WorkspaceTask::localReconstruction: return localReconstructionTask_;
  }
  // Reached only by a value that has no case above. A new task kind needs its own case and member,
  // or it would share the extraction's slot.
  return extractionTask_;
}

const TaskHandlePointer& NimbrelStudioModel::taskHandle(WorkspaceTask task) const {
  // The cast only reuses the lookup; nothing is written, and the result is const again. It refers
  // to the live slot, which empties when the task ends, so copy the pointer to keep the handle.
  return const_cast<NimbrelStudioModel*>(this)->taskSlot(task);
}

// The caller keeps the returned handle and gives it back to `endWorkspaceTask`. A handle already
// in the slot is replaced, not cancelled.
TaskHandlePointer NimbrelStudioModel::beginWorkspaceTask(WorkspaceTask task) {
  auto handle = std::make_shared<TaskHandle>();
  taskSlot(task) = handle;
  // The step will write to the folder; an outcome still waiting for a read is the past's.
  ++reads_.diskGeneration;
  // The waiting callbacks are dropped without being called.
  reads_.afterPublish.clear();
  // Must follow the filling of the slot, since it asks whether any task is running.
  updateSleepPrevention();
  publish(&NimbrelStudioModel::workspaceTasksChanged, StateSlice::tasks);
  return handle;
}

// Ends the task only if the slot still holds this handle. If A starts, B then starts in the same
// slot and A ends late, the slot holds B, so A's call changes nothing and B goes on counting as
// running. Pass the handle that `beginWorkspaceTask` returned: the reference from `taskHandle` is
// the slot itself and would always match.
void NimbrelStudioModel::endWorkspaceTask(WorkspaceTask task, const TaskHandlePointer& handle) {
  TaskHandlePointer& slot = taskSlot(task);
  // A newer task of the same step keeps its handle.
  if (slot != handle) return;
  slot.reset();
  updateSleepPrevention();
  publish(&NimbrelStudioModel::workspaceTasksChanged, StateSlice::tasks);
}

// One inhibition covers all tasks, and calling this again is harmless. With two overlapping steps
// the first begin takes it, the first end still finds a task running and keeps it, and the last
// end releases it.
void NimbrelStudioModel::updateSleepPrevention() {
  if (isAnyWorkspaceTaskRunning()) {
    // The service may be unset, and then nothing is held. A token whose pointer is null, like the
    // one `FakeWorld` hands out, looks absent here and is taken anew; assigning it releases the
    // old one, so the fake's count goes 1, 2, 1.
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
  // As in `taskSlot`, only a value without a case gets here; a new monitor needs its own slot.
  return extractionMemoryMonitor_;
}

void NimbrelStudioModel::startMemoryMonitor(MemoryMonitor monitor,
                                            std::chrono::milliseconds interval,
                                            std::function<std::optional<std::string>()> sample) {
  // A monitor has at most one timer: the old one is released, and its text cleared, before the new
  // one starts.
  stopMemoryMonitor(monitor);
  // Takes one sample and stores it as the monitor's text; a sample without a value clears the
  // text.
  auto publish = [this, monitor, sample = std::move(sample)] {
    std::optional<std::string> text = sample();
    switch (monitor) {
      case MemoryMonitor::extraction: setExtractionRuntimeMemoryText(text); break;
      case MemoryMonitor::sfm: setSfmRuntimeMemoryText(text); break;
      case MemoryMonitor::splat: setSplatRuntimeMemoryText(text); break;
    }
  };
  // Shows a first reading at once instead of after a full interval: with 2000 ms, readings come at
  // 0, 2000 and 4000. It must precede the move below, which leaves `publish` without its contents.
  publish();
  // The token is the model's own, so the tick never outlives the model.
  monitorSlot(monitor) = services_.startTimer(interval, true, std::move(publish));
}

void NimbrelStudioModel::stopMemoryMonitor(MemoryMonitor monitor) {
  // Releasing the token stops the timer, and this comes before the text is cleared so that no
  // later tick can put a reading back. Stopping a monitor that is not running still publishes the
  // empty text.
  monitorSlot(monitor).reset();
  switch (monitor) {
    case MemoryMonitor::extraction: setExtractionRuntimeMemoryText(std::nullopt); break;
    case MemoryMonitor::sfm: setSfmRuntimeMemoryText(std::nullopt); break;
    case MemoryMonitor::splat: setSplatRuntimeMemoryText(std::nullopt); break;
  }
}

bool NimbrelStudioModel::isMemoryMonitorRunning(MemoryMonitor monitor) const {
  // Judges by the token's pointer alone, so `startTimer` has to return one that is not null, as
  // the fake timers do.
  return const_cast<NimbrelStudioModel*>(this)->monitorSlot(monitor) != nullptr;
}

}  // namespace nimbrel::model
