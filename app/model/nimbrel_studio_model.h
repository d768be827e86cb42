// The workspace model: the one object behind a workspace window. It holds what the window shows
// (the chosen workspace and input, the workspace settings, each step's state, progress and
// texts, the loaded step records, the alerts and the recent workspaces) as one record,
// `ModelState` (model_state.h), changed in transactions and announced once per transaction. The
// rules it answers by are plain functions of that record (readiness.h, status_texts.h) and of the
// records on disk (step_state_derivation.h); each step's run belongs to the step's controller. It
// lives on the UI thread; background readings and steps reach it only through its mailbox
// (ui_thread.h).
//
// The workspace settings are one published value: `workspaceSettings()`,
// `setWorkspaceSetting(&member, value)` and `workspaceSettingsChanged()`, so a new setting needs
// nothing here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QObject>

#include "app/model/cloud_archive_runner.h"
#include "app/model/extraction_controller.h"
#include "app/model/memory_estimates.h"
#include "app/model/model_services.h"
#include "app/model/model_state.h"
#include "app/model/model_types.h"
#include "app/model/sfm_controller.h"
#include "app/model/splat_controller.h"
#include "app/model/state_slice_writer.h"
#include "app/model/step_controller_key.h"
#include "app/model/step_state_derivation.h"
#include "app/model/ui_thread.h"
#include "app/model/workspace_reads.h"
#include "app/model/workspace_record_saver.h"
#include "app/records/export_summary.h"
#include "app/records/extraction_records.h"
#include "app/records/preparation_settings.h"
#include "app/records/sfm_records.h"
#include "app/records/sfm_settings.h"
#include "app/records/step_durations.h"
#include "app/records/workspace_enums.h"
#include "app/records/workspace_metadata.h"
#include "app/records/workspace_settings.h"
#include "app/trainer-runner/run_records.h"
#include "app/trainer-runner/run_settings.h"

namespace nimbrel::model {

using Path = std::filesystem::path;
using records::InputAnalysis;
using records::InputKind;
using records::ReconstructionMode;
using records::SfMBackend;
using records::SfMStepKind;
using records::WorkspaceSettings;
using records::WorkspaceStepState;


// The six handles of workspace steps; a step runs exactly while its handle is set.
enum class WorkspaceTask { extraction, sfm, cloudUpload, conversion, runAll, localReconstruction };
// The three live RAM monitors.
enum class MemoryMonitor { extraction, sfm, splat };

class NimbrelStudioModel : public QObject {
  Q_OBJECT

 public:
  // The published state, one record: what the window shows and the rules read.
  const ModelState& state() const { return state_; }

  // Each published value also reads by its name (a field of `state()`). Its setter is private
  // (below): the model's own operations, a step controller's writer of its slice
  // (state_slice_writer.h) and the tests' `ModelTestAccess` assign it.
#define NIMBREL_STATE_GETTER(Type, name, setter, slice) \
  const Type& name() const { return state_.name; }
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_STATE_GETTER)
#undef NIMBREL_STATE_GETTER

  // A transaction: while one lives, the state's change notices wait, and the state refresh asked
  // for in it runs once, when the outermost ends, before the notices go. Nests. Only the model,
  // its step controllers (with their key) and the tests' access open one: a transaction held
  // elsewhere would hold back what the window hears.
  class [[nodiscard]] StateTransaction {
   public:
    StateTransaction(StepControllerKey, NimbrelStudioModel& model) : StateTransaction(model) {}
    ~StateTransaction();
    StateTransaction(const StateTransaction&) = delete;
    StateTransaction& operator=(const StateTransaction&) = delete;

   private:
    friend class NimbrelStudioModel;
    friend struct ModelTestAccess;
    explicit StateTransaction(NimbrelStudioModel& model);
    NimbrelStudioModel& model_;
  };

  // `cloudArchiveRunnerFactory` makes the archive runner of each cloud upload.
  explicit NimbrelStudioModel(
      NimbrelStudioConfiguration configuration, ModelServices services = productionModelServices(),
      CloudArchiveRunnerFactory cloudArchiveRunnerFactory = defaultCloudArchiveRunnerFactory,
      QObject* parent = nullptr);
  ~NimbrelStudioModel() override;

  const NimbrelStudioConfiguration& configuration() const { return configuration_; }
  const ModelServices& services() const { return services_; }

  // ---- Tasks, read only ----------------------------------------------------------------------
  // Whether the step's task runs (its handle is set). The handles stay the model's and their
  // controllers': a step is cancelled by its window command, which does the whole of it.
  bool isWorkspaceTaskRunning(WorkspaceTask task) const { return taskHandle(task) != nullptr; }
  bool isHoldingSleepPrevention() const { return sleepActivity_ != nullptr; }
  bool isMemoryMonitorRunning(MemoryMonitor monitor) const;

  // ---- Memory estimates and the monitors of the working processes ----------------------------
  MemoryUsageEstimate sphericalSfMMemoryEstimate() const;
  MemoryUsageEstimate splatMemoryEstimate() const;
  // COLMAP's peak on the prepared flat images with the threads the runner will choose; none
  // before images are prepared and for 360 input.
  std::optional<MemoryUsageEstimate> colmapSfMMemoryEstimate() const;

  std::optional<MemoryWarningAction> pendingMemoryWarningAction() const {
    return pendingMemoryWarningAction_;
  }
  bool shouldApplyInputKindDefaults() const { return shouldApplyInputKindDefaults_; }
  // The folders the model holds access for (on this platform, a record of which they are).
  const std::optional<Path>& activeInputAccess() const { return activeInputAccess_; }
  const std::optional<Path>& activeWorkspaceAccess() const { return activeWorkspaceAccess_; }
  const std::optional<Path>& pendingWorkspaceAccess() const { return pendingWorkspaceAccess_; }

  // ---- Workspace settings --------------------------------------------------------------------
  // The settings as the window shows them (a count may stand outside its range until saved).
  const records::WorkspaceSettings& workspaceSettings() const { return state_.settings; }
  // Assigns one setting, emits `workspaceSettingsChanged()`, then runs what that setting's
  // change calls for: some hold themselves or another setting to a rule, and every one ends in
  // the state refresh and the save. Equal values are not skipped.
  template <typename T>
  void setWorkspaceSetting(T WorkspaceSettings::*member, std::type_identity_t<T> value);

  // ---- The window's commands ----------------------------------------------------------------
  // Each is one transaction with what it sets off. The error alert was closed: the flag, then the
  // message, cleared.
  void dismissError();
  // The memory warning was closed (its buttons are `cancelMemoryWarning` and
  // `continueAfterMemoryWarning`).
  void dismissMemoryWarning();
  // The input the user chose (none clears it): refused with an alert while a step runs, else
  // analysed and saved with the workspace.
  void chooseInput(std::optional<Path> input);
  // The workspace folder the user chose (none closes the workspace): refused with an alert while a
  // step runs, else opened.
  void chooseOutputFolder(std::optional<Path> folder);

  // ---- Input selection and analysis ----------------------------------------------------------
  // The input duration rounded up to whole seconds, at least 1; none until it is known.
  std::optional<std::int64_t> maximumVideoDurationSeconds() const;

  // ---- Extraction settings snapshot and video duration limits --------------------------------
  std::optional<records::ExtractionSettingsSnapshot> currentExtractionSettings() const;
  std::optional<double> superUserDurationCapSeconds() const;
  double sphericalBudgetSeconds() const;
  std::optional<double> videoProcessingDurationLimitSeconds() const;
  std::optional<double> processedVideoDurationSeconds() const;

  // ---- Readiness and availability ------------------------------------------------------------
  // The members below answer through the free functions of readiness.h and status_texts.h,
  // asked about `state()`.
  bool isAnyWorkspaceTaskRunning() const;
  bool hasSupportedInput() const;
  bool isSphericalInput() const;
  bool hasStandardVideoInput() const;
  bool isSphericalColmapMaxAvailable() const;
  bool isHighFeatureSensitivityAvailable() const;
  bool isExhaustiveMatchingAvailable() const;
  bool isVideoDurationCapAvailable() const;
  bool isCloudReconstructionInput() const;
  std::optional<std::string> cloudImageLimitMessage() const;
  bool canExtractImages() const;
  bool canRunAllSteps() const;
  bool canRunLocalReconstruction() const;
  bool canRunSfM() const;
  bool canRunSfMStep(SfMStepKind step) const;
  bool canRunSplatConversion() const;
  bool canOpenSparseModelInColmap() const;
  void requestSfMStep(SfMStepKind step);
  std::optional<std::string> sfmBackendUnavailableMessage() const;
  std::string sfmStepBlockedMessage(SfMStepKind step) const;
  std::string sfmStepReadinessMessage(SfMStepKind step) const;
  std::optional<trainer::ColmapDatasetFolders> colmapDatasetFolders() const;
  bool expectedExhaustiveMatching(const records::ColmapPipelineInput& input) const;
  bool expectedHighFeatureSensitivity(const records::ColmapPipelineInput& input) const;
  bool featureSensitivityMatches(const records::SFMFeatureMetadata& features) const;
  int expectedSphericalOverlapIndex(const records::ColmapPipelineInput& input) const;

  // ---- Step-state derivation -----------------------------------------------------------------
  // What the refreshes of this model have cost so far (tests and the benchmark read it).
  const StateRefreshCounts& stateRefreshCounts() const { return refreshCounts_; }

  // ---- Step durations ------------------------------------------------------------------------
  // The kept time of the run that wrote the record exported at `exportedAt`; none when unknown.
  std::optional<double> keptStepDuration(const char* step, const std::string& exportedAt) const;

  // ---- Workspace selection and persistence ---------------------------------------------------
  bool createWorkspace(const std::string& typedName);
  bool openWorkspace(const Path& folder);
  records::WorkspaceMetadata defaultWorkspaceMetadata(const std::string& name,
                                                      const std::optional<Path>& input) const;

  // ---- Image preparation step (`ExtractionController`) -----------------------------------------
  void startExtraction() { extraction_.start(); }
  // Cancels the run; it ends as a cancel, and its monitor stops with it. Between the run's end
  // and the start of the chain's next step, the chain instead: the step stays done.
  void cancelExtraction();

  // ---- SfM steps (`SfMController`) ----------------------------------------------------------
  void runSfM() { sfm_.run(); }
  // Ends the SfM task: the task is cancelled before the running COLMAP process is ended. The
  // task ends when COLMAP has, and with it the monitor of COLMAP's memory. Between the task's
  // end and the start of the chain's next step, the chain instead: the steps stay done.
  void cancelSfMTask();

  // ---- Splat generation step (`SplatController`) ---------------------------------------------
  void stopAndExportSplats() { splat_.stopAndExport(); }
  // Cancels the run; it ends as a cancel once the trainer has stopped, and its monitor with it.
  void cancelSplatConversion();
  // The trainer settings of a run started now.
  trainer::SplatConversionConfig currentSplatConversionConfig() const {
    return splatConversionConfig(state_.settings);
  }
  // The control token of the run in flight (none without one), to read: the run is stopped or
  // cancelled by the commands above, which do the whole of it.
  std::shared_ptr<const trainer::SplatConversionControlToken> activeSplatConversionControl() const {
    return splat_.control();
  }

  // ---- Run-all and reconstruction chains -----------------------------------------------------
  // Run All: the memory warning first when the estimate calls for it.
  void requestRunAllSteps();
  // The reconstruction action: refused with the alert that names why (images not prepared, cloud
  // mode, no COLMAP), silently while a step runs.
  void runLocalReconstruction();
  // The window's splat action: the memory warning first when the estimate calls for it.
  void requestSplatConversion();
  // The memory warning's two buttons.
  void cancelMemoryWarning();
  void continueAfterMemoryWarning();
  // Asks every running step to stop (each step's own cancel); each then reports its own
  // cancellation when its work has stopped, and stops its own monitor.
  void cancelAllTasks();
  // The app's quit: every task as by cancelAllTasks, and the background work nobody will wait
  // for: the COLMAP probe (its child is ended) and the workspace read on its way (it stops
  // between its records and publishes nothing). Neither starts again in this model.
  void cancelAllWorkForQuit();
  // A COLMAP or trainer process may still be running (the shell waits for it before quitting).
  bool hasRunningChildProcesses() const;
  // A blocking wait after `cancelAllTasks()`: runs this thread's events (the ending steps report
  // here) until no child process is left or `deadline` passes. True when none is left. The
  // shell's quit polls on timers instead, so its window stays live.
  bool waitForChildProcesses(std::chrono::steady_clock::time_point deadline);
  // ---- Cloud upload --------------------------------------------------------------------------
  // No cloud service exists on this platform, so nothing starts an upload; an upload that does
  // sets its task with beginWorkspaceTask, keeps its runner from the factory as the active one
  // and clears both when it ends (its cancel, `cancelCloudUpload`, is part of `cancelAllTasks`).
  //
  // The factory the window's model gets: a new ZipCloudArchiveRunner, not run, not cancelled.
  static std::shared_ptr<CloudArchiveRunning> defaultCloudArchiveRunnerFactory();

  // ---- COLMAP viewer and executable refresh --------------------------------------------------
  void openSparseModelInColmapGUI();
  void refreshColmapExecutableIfIdle();

  // ---- Operation log -------------------------------------------------------------------------
  // COLMAP's output chunks collect and reach `operationLog` together, at most a quarter second
  // after the first chunk of a batch (the SfM step writes it, through its ways in below).
  static std::string trimmedOperationLog(const std::string& text);
  bool isOperationLogFlushPending() const { return operationLogFlushTimer_ != nullptr; }

  // ---- Status texts --------------------------------------------------------------------------
  std::string workspacePromptText() const;
  std::string inputVideoDurationText() const;
  std::optional<std::string> preparationTimeEstimateText() const;
  std::optional<std::string> videoDurationCapText() const;
  std::string extractionStatusText() const;
  std::string extractionButtonTitle() const;
  std::optional<std::string> sfmStepDetailText(SfMStepKind step) const;
  std::string sfmStepButtonTitle(SfMStepKind step) const;
  std::string splatStatusText() const;
  // The results row's label: "Completed", and for a run ended early by stop-and-export the step
  // it ended at, so a short run is not taken for a full one.
  std::string splatCompletedText() const;

  // ---- Recent workspaces ---------------------------------------------------------------------
  void openRecentWorkspace(const RecentWorkspace& workspace);

  // ---- The step controllers' ways in ---------------------------------------------------------
  // What a step's run needs of the model beyond the writer of its own slice. Each takes a
  // `StepControllerKey`, which only the three controllers make (step_controller_key.h), and is
  // its private namesake below, which the model's own operations call.
  // Where a step's worker sends its reports and result; closed when the model goes.
  const std::shared_ptr<UiThreadMailbox>& mailbox(StepControllerKey) const { return mailbox_; }
  StateTransaction transaction(StepControllerKey) { return StateTransaction(*this); }
  // A step's refusal or failure, shown in the alert.
  void showError(StepControllerKey, const std::string& message) { showError(message); }
  const TaskHandlePointer& taskHandle(StepControllerKey, WorkspaceTask task) const {
    return taskHandle(task);
  }
  TaskHandlePointer beginWorkspaceTask(StepControllerKey, WorkspaceTask task) {
    return beginWorkspaceTask(task);
  }
  void endWorkspaceTask(StepControllerKey, WorkspaceTask task, const TaskHandlePointer& handle) {
    endWorkspaceTask(task, handle);
  }
  void startExtractionMemoryMonitor(StepControllerKey) { startExtractionMemoryMonitor(); }
  void stopMemoryMonitor(StepControllerKey, MemoryMonitor monitor) { stopMemoryMonitor(monitor); }
  void handleSfMProcessIdentifier(StepControllerKey,
                                  std::optional<std::int64_t> processIdentifier) {
    handleSfMProcessIdentifier(processIdentifier);
  }
  void handleSplatProcessIdentifier(StepControllerKey,
                                    std::optional<std::int64_t> processIdentifier) {
    handleSplatProcessIdentifier(processIdentifier);
  }
  void fallBackToLocalReconstructionIfNeeded(StepControllerKey) {
    fallBackToLocalReconstructionIfNeeded();
  }
  void refreshWorkspaceState(StepControllerKey, std::function<void()> afterPublish = {}) {
    refreshWorkspaceState(std::move(afterPublish));
  }
  void clearLaterStepsForNewImages(StepControllerKey) { clearLaterStepsForNewImages(); }
  void clearSplatResultForNewSfM(StepControllerKey) { clearSplatResultForNewSfM(); }
  void recordStepDuration(StepControllerKey, const char* step, const std::string& exportedAt,
                          double seconds) {
    recordStepDuration(step, exportedAt, seconds);
  }
  void continueChainAfter(StepControllerKey, WorkspaceTask step) { continueChainAfter(step); }
  bool showOutcomeAfterChain(StepControllerKey, std::function<void()> show) {
    return showOutcomeAfterChain(std::move(show));
  }
  void restoringAlert(StepControllerKey, const std::function<void()>& change) {
    restoringAlert(change);
  }
  void appendOperationLog(StepControllerKey, const std::string& chunk) {
    appendOperationLog(chunk);
  }
  void flushOperationLog(StepControllerKey) { flushOperationLog(); }
  void appendOperationLogLine(StepControllerKey, const std::string& line) {
    appendOperationLogLine(line);
  }
  void clearOperationLog(StepControllerKey) { clearOperationLog(); }

 signals:
  // One transaction ended that changed the slices named (after the value signals below).
  void stateChanged(nimbrel::model::StateSlices changed);
  // Any workspace setting was assigned.
  void workspaceSettingsChanged();
  void inputPathChanged();
  void outputFolderChanged();
  void workspaceNameChanged();
  void colmapExecutablePathChanged();
  void colmapCapabilitiesChanged();
  void inputAnalysisChanged();
  void extractionStateChanged();
  void sfmStateChanged();
  void cloudUploadStateChanged();
  void splatStateChanged();
  void operationLogChanged();
  void summaryChanged();
  void splatSummaryChanged();
  void splatTotalIterationsChanged();
  void inputVideoDurationSecondsChanged();
  void errorMessageChanged();
  void isShowingErrorChanged();
  void isShowingMemoryWarningChanged();
  void recentWorkspacesChanged();
  // A step's task handle was set or cleared, or the read of an opened workspace began or ended
  // (Run All's label and enabling follow them).
  void workspaceTasksChanged();

 private:
  // The three steps' writers reach the setters of their slice's values (a writer of another slice,
  // a specialization written elsewhere included, is no friend); the tests set state up through
  // their one access type (model_test_access.h).
  friend class StateSliceWriter<StateSlice::extraction>;
  friend class StateSliceWriter<StateSlice::sfm>;
  friend class StateSliceWriter<StateSlice::splat>;
  friend struct ModelTestAccess;

  // Each value's setter. Every assignment is announced by `stateChanged` with the value's slice;
  // the values some listener follows alone also have a `...Changed()` signal (above). Inside a
  // transaction the notices wait for its end (each signal once, `stateChanged` last); alone, an
  // assignment is a transaction of its own. Equal values are not skipped: an observer runs, and a
  // progress report is heard, after every assignment (a refresh alone announces only what it
  // changed: `refreshWorkspaceStateNow`). The input, the workspace folder, the COLMAP
  // found and the input's analysis run their observers.
#define NIMBREL_STATE_SETTER(Type, name, setter, slice) void setter(Type value);
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_STATE_SETTER)
#undef NIMBREL_STATE_SETTER
  // One entry of the per-step maps (state, progress, text; the elapsed time cleared).
  void setSfmStepEntries(SfMStepKind step, WorkspaceStepState state, double stepProgress,
                         const std::string& message);

  // ---- The model's own steps of its operations -----------------------------------------------
  StateTransaction transaction() { return StateTransaction(*this); }
  const std::shared_ptr<UiThreadMailbox>& mailbox() const { return mailbox_; }
  // An alert: the message, shown.
  void showError(const std::string& message);
  // The lookup of the COLMAP executable, and the cloud upload's runner and its factory (tests).
  const TaskHandlePointer& colmapRefreshTask() const { return colmapRefreshTask_; }
  const std::shared_ptr<CloudArchiveRunning>& activeCloudArchiveRunner() const {
    return activeCloudArchiveRunner_;
  }
  const CloudArchiveRunnerFactory& cloudArchiveRunnerFactory() const {
    return cloudArchiveRunnerFactory_;
  }
  // Tasks. Starting a step: the new handle is stored (before any of the step's work runs) and
  // sleep prevention follows. Ending it: the handle is cleared when it is still this one, then
  // sleep prevention follows; each step decides for itself whether the states are refreshed
  // after.
  const TaskHandlePointer& taskHandle(WorkspaceTask task) const;
  TaskHandlePointer beginWorkspaceTask(WorkspaceTask task);
  void endWorkspaceTask(WorkspaceTask task, const TaskHandlePointer& handle);
  void updateSleepPrevention();
  // Live RAM monitors: timers owned by the model, so they stop with it. Starting one publishes a
  // first sample at once, then one per interval; stopping one clears its text.
  void startMemoryMonitor(MemoryMonitor monitor, std::chrono::milliseconds interval,
                          std::function<std::optional<std::string>()> sample);
  void stopMemoryMonitor(MemoryMonitor monitor);
  void startExtractionMemoryMonitor();
  // The runners' process-identifier reports: a new process restarts its monitor, none stops it.
  void handleSfMProcessIdentifier(std::optional<std::int64_t> processIdentifier);
  void handleSplatProcessIdentifier(std::optional<std::int64_t> processIdentifier);
  // "RAM " and the process's resident size; none when it cannot be read or is 0.
  std::optional<std::string> runtimeMemoryText(std::int64_t processIdentifier) const;
  void startProcessMemoryMonitor(MemoryMonitor monitor, std::int64_t processIdentifier);
  // Where the SfM steps are started (the SfM controller, unless a test puts its own). Without
  // one, a permitted request starts nothing.
  void setSfMTaskStarter(std::function<void(const std::vector<SfMStepKind>&)> starter) {
    sfmTaskStarter_ = std::move(starter);
  }
  void startSfMTask(const std::vector<SfMStepKind>& steps) { sfm_.start(steps); }
  void setPendingMemoryWarningAction(std::optional<MemoryWarningAction> action) {
    pendingMemoryWarningAction_ = action;
  }
  void setActiveCloudArchiveRunner(std::shared_ptr<CloudArchiveRunning> runner) {
    activeCloudArchiveRunner_ = std::move(runner);
  }
  // Input selection and analysis.
  // Cloud mode turns local when the input cannot go to the cloud (its kind, or the image limit).
  void fallBackToLocalReconstructionIfNeeded();
  void inputPathDidChange();
  void updateInputAccess(const std::optional<Path>& url);
  void startInputDurationTask();
  void applyInputVideoDuration(std::optional<double> seconds, const std::optional<Path>& url);
  void startInputAnalysis();
  void applyInputAnalysis(const inputprep::CheckedInput& reading, const std::optional<Path>& url);
  void ensureColmapBackend();
  void syncVideoDurationCap(bool fillEmptyCap);
  double standardVideoBudgetSeconds() const;
  double sphericalProcessingDurationSeconds() const;
  // Reads the workspace's records again (off the UI thread) and publishes the states derived from
  // them; `afterPublish` runs once they are published (at once when nothing is read: no
  // workspace, or a step still running). A step's outcome that the records do not hold is shown
  // that way, over the states they give.
  void refreshWorkspaceState(std::function<void()> afterPublish = {});
  // What a step's run makes stale in another step's slice is cleared by that slice's owner, asked
  // here by name. Images prepared anew: every SfM step's record and result, the splat result and
  // the upload package, in that order.
  void clearLaterStepsForNewImages();
  // A new SfM result: the splat result trained on the one it replaces, with the run's bar and
  // text.
  void clearSplatResultForNewSfM();
  // Keeps how long a step's run took beside the record it wrote (exported at `exportedAt`), so
  // the time shows after the run and on reopening. A failed write costs the time only.
  void recordStepDuration(const char* step, const std::string& exportedAt, double seconds);
  // Step-state derivation: the derived states through the setters, in a fixed order: image
  // preparation, the upload package, the SfM steps and the SfM, the splat result.
  void publishWorkspaceStepStates(const WorkspaceRecordsOnDisk& onDisk,
                                  const WorkspaceStepStates& states,
                                  std::int64_t splatTotalIterations);
  // Every step's state cleared by its owner, `message` the image step's text.
  void resetWorkspaceState(const std::string& message);
  void resetCloudUploadState();
  // Workspace selection and persistence.
  void outputFolderDidChange();
  void updateWorkspaceAccess(const Path& folder);
  void applyWorkspaceMetadata(const records::WorkspaceMetadata& metadata);
  void applyDefaultWorkspaceSettings();
  // Every setting through `setWorkspaceSetting`, in the record's order, so each observer runs.
  void applyWorkspaceSettings(const records::WorkspaceSettings& settings);
  void saveWorkspaceMetadata(const std::optional<Path>& input);
  // Returns once the workspace records saved so far are on disk (they are written on a worker).
  void waitUntilWorkspaceRecordWritten() { recordSaver_->waitUntilWritten(); }
  static std::string workspaceMetadataReadErrorMessage(const std::exception& error);
  // Recent workspaces.
  std::optional<std::vector<RecentWorkspace>> loadRecentWorkspaces() const;
  void saveRecentWorkspaces(const std::vector<RecentWorkspace>& list) const;
  std::vector<RecentWorkspace> loadValidatedRecentWorkspaces() const;
  void addRecentWorkspace(const Path& folder, const std::string& name);
  void removeRecentWorkspace(const RecentWorkspace& workspace);
  // The operation log's writers (the SfM step's, through its ways in).
  void appendOperationLog(const std::string& chunk);
  void flushOperationLog();
  void appendOperationLogLine(const std::string& line);
  void clearOperationLog();

  // Marks a value's signal and slice as changed: they go out when the outermost transaction ends
  // (at once when none is open).
  void publish(void (NimbrelStudioModel::*signal)(), StateSlices slices);
  void endTransaction();
  // The record's fields the model keeps from others (the durations, whether a task runs).
  void syncDerivedState();
  // Derives the states again for a change of a setting or of the input: at once from the last
  // read when it still answers, and again from a new read of the records.
  void rederiveWorkspaceState();
  // Runs the refresh now or, in a transaction, at its end.
  void requestWorkspaceRefresh();
  // The refresh itself: the states from the records (`publishRecordsRead`, with the outcomes
  // waiting for them), announced only where they differ from what the window was shown.
  void refreshWorkspaceStateNow();
  void publishRecordsRead();
  // Announces each published value that differs from `before`, with its signal and slice.
  void announceChangesSince(const ModelState& before);
  void startWorkspaceRead(const WorkspaceReadKey& key);
  // On the UI thread, with what a read found.
  void workspaceRecordsRead(WorkspaceRead read);
  void runAfterPublish();
  void setReadingWorkspace(bool reading);
  // What must run after the member of `state_.settings` at `assigned` was assigned; `previous` holds
  // the settings from before. An address names the member here so that the observers live in one
  // place, whatever the member's type.
  void workspaceSettingDidChange(const void* assigned, const records::WorkspaceSettings& previous);
  // The end of every setting's change: refresh the states, then save unless a record is applied.
  void refreshAndSave();
  // `handingOn`: the awaited step has ended and the chain's next step waits behind the events
  // already queued for this thread.
  enum class ChainStage { none, awaitingExtraction, awaitingSfM, awaitingSplat, handingOn };
  void showMemoryWarning(const std::string& message, MemoryWarningAction action);
  // The chains. Run All without its memory warning.
  void runAllSteps();
  // The splat step without its memory warning.
  void startSplatConversion() { splat_.start(); }
  // Called when a step's task has ended: the chain awaiting it goes on, behind what is already
  // queued for this thread (a Cancel clicked as the step ended is taken first).
  void continueChainAfter(WorkspaceTask step);
  // A Cancel of `step` that comes after its end, while the chain hands on from it: the chain
  // stops there.
  void stopChainHandingOnFrom(WorkspaceTask step);
  // When a chain runs, keeps `show` (a step's outcome) for the chain's end, after its final
  // refresh, which would otherwise hide it again; true then. False, keeping nothing, when no chain
  // runs.
  bool showOutcomeAfterChain(std::function<void()> show);
  // Runs `change`, then puts the alert back as it was: a step's outcome shown again after a
  // chain's final refresh must not raise an alert the chain already settled.
  void restoringAlert(const std::function<void()>& change);
  // The runner, then the task. The runner marks itself cancelled before it terminates its child,
  // so the packaging ends as a cancel, never as a failed zip. Changes no published value and
  // clears neither: the upload does when it ends.
  void cancelCloudUpload();
  void afterChainExtraction();
  void runReconstructionChain();
  void afterChainSfM();
  void endChain();
  // A workspace or input change while a step runs would pull the step's folders away under it.
  bool refuseSelectionChangeWhileBusy(const char* what);
  void closeWorkspaceAfterFailure(const std::string& message);
  TaskHandlePointer& taskSlot(WorkspaceTask task);
  std::shared_ptr<void>& monitorSlot(MemoryMonitor monitor);

  NimbrelStudioConfiguration configuration_;
  ModelServices services_;
  std::shared_ptr<UiThreadMailbox> mailbox_;
  // After the mailbox: it goes first, writing what is pending; a failure then finds the mailbox
  // closed.
  std::unique_ptr<WorkspaceRecordSaver> recordSaver_;

  // The published state; written only through the setters and `setWorkspaceSetting`.
  ModelState state_;
  // The open transactions, the value signals and slices they hold back, and whether a state
  // refresh was asked for in them.
  int transactionDepth_ = 0;
  std::vector<void (NimbrelStudioModel::*)()> pendingSignals_;
  StateSlices pendingSlices_;
  bool refreshPending_ = false;
  WorkspaceReads reads_;
  // The steps' kept durations of the open workspace, as last read or written.
  records::StepDurations stepDurations_;
  StateRefreshCounts refreshCounts_;

  TaskHandlePointer inputAnalysisTask_;
  // The image count of the input image folder's resolution profile, read with its analysis off
  // the UI thread; none until then and for other inputs.
  std::optional<std::int64_t> imageFolderMaximumImageCount_;
  // The image preparation step: its handle, start time and outcome.
  ExtractionController extraction_{*this, ExtractionStateWriter(*this)};
  // The three COLMAP steps' task: its handle, queue and runner.
  SfMController sfm_{*this, SfMStateWriter(*this)};
  // The steps' task handles, kept here so the task-handle rule has one place; the controllers
  // read theirs through `taskHandle`.
  TaskHandlePointer extractionTask_;
  TaskHandlePointer sfmTask_;
  TaskHandlePointer conversionTask_;
  TaskHandlePointer cloudUploadTask_;
  std::shared_ptr<CloudArchiveRunning> activeCloudArchiveRunner_;
  const CloudArchiveRunnerFactory cloudArchiveRunnerFactory_;
  // The splat generation step: its handle, control token, run counter and training start time.
  SplatController splat_{*this, SplatStateWriter(*this)};
  TaskHandlePointer runAllTask_;
  TaskHandlePointer localReconstructionTask_;
  TaskHandlePointer inputDurationTask_;
  std::optional<MemoryWarningAction> pendingMemoryWarningAction_;
  std::string pendingOperationLog_;
  bool isApplyingWorkspaceMetadata_ = false;
  bool isResolvingWorkspaceSelection_ = false;
  bool shouldApplyInputKindDefaults_ = false;
  // Why an open workspace has no input when its stored input is gone; kept until the input or
  // the workspace changes, so the refresh that follows the opening does not replace it.
  std::optional<std::string> missingInputMessage_;
  std::optional<Path> activeInputAccess_;
  std::optional<Path> activeWorkspaceAccess_;
  std::optional<Path> pendingWorkspaceAccess_;
  std::shared_ptr<void> extractionMemoryMonitor_;
  std::shared_ptr<void> sfmMemoryMonitor_;
  std::shared_ptr<void> splatMemoryMonitor_;
  std::shared_ptr<void> operationLogFlushTimer_;
  std::shared_ptr<void> sleepActivity_;
  std::function<void(const std::vector<SfMStepKind>&)> sfmTaskStarter_;
  ChainStage chainStage_ = ChainStage::none;
  // The step the chain hands on from while its stage is `handingOn`.
  WorkspaceTask chainHandingOnFrom_ = WorkspaceTask::extraction;
  WorkspaceTask chainTask_ = WorkspaceTask::runAll;
  TaskHandlePointer chainRun_;
  TaskHandlePointer colmapRefreshTask_;
  // Raised once, at quit: the workspace reads and the COLMAP refresh look at it.
  tasks::CancelToken quitting_;
  // Shows the outcome of a step that ended a chain once the chain's final refresh has run.
  std::function<void()> outcomeAfterChainRefresh_;
};

template <typename T>
void NimbrelStudioModel::setWorkspaceSetting(T WorkspaceSettings::*member,
                                             std::type_identity_t<T> value) {
  const StateTransaction changing(*this);
  const records::WorkspaceSettings previous = state_.settings;
  T& assigned = state_.settings.*member;
  assigned = std::move(value);
  publish(&NimbrelStudioModel::workspaceSettingsChanged, StateSlice::settings);
  workspaceSettingDidChange(&assigned, previous);
}

#define NIMBREL_SLICE_WRITER_SETTER(Type, name, setter, slice)                       \
  template <StateSlice Slice>                                                      \
  void StateSliceWriter<Slice>::setter(Type value) const                           \
    requires(Slice == StateSlice::slice)                                           \
  {                                                                                \
    model_->setter(std::move(value));                                              \
  }
NIMBREL_MODEL_STATE_FIELDS(NIMBREL_SLICE_WRITER_SETTER)
#undef NIMBREL_SLICE_WRITER_SETTER

template <StateSlice Slice>
void StateSliceWriter<Slice>::setSfmStepEntries(SfMStepKind step, WorkspaceStepState state,
                                                double stepProgress,
                                                const std::string& message) const
  requires(Slice == StateSlice::sfm)
{
  model_->setSfmStepEntries(step, std::move(state), stepProgress, message);
}

// The three writers are made once, in nimbrel_studio_model.cpp: a member of theirs specialized
// elsewhere, to write what its slice does not hold, is then refused as coming after them.
extern template class StateSliceWriter<StateSlice::extraction>;
extern template class StateSliceWriter<StateSlice::sfm>;
extern template class StateSliceWriter<StateSlice::splat>;

// The smallest of the values that are present, finite and above 0; none when none is.
std::optional<double> smallestPositive(std::optional<double> first, std::optional<double> second);

}  // namespace nimbrel::model
