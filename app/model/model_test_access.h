// Tests and benchmarks only: the one way a test reaches what the app cannot, to set the model's
// state up directly (each value's setter, one SfM step's entries), to drive what only the steps
// and the model's own operations call (a task's handle, a monitor, a refresh, a transaction, the
// chains without their warning) and to call the steps' report handlers as a worker would. The
// model names it its friend; the layer check (cmake/check_layers.cmake) refuses it outside tests
// and benchmarks: in every #include line of the code folders' .h, .hpp, .cpp, .cc and .c files
// (a link taken to the file it leads to), and in what every compile of the build read, whatever
// led the compiler there (a link, a .hh or .inc file, a macro, the digraph spelling), as Ninja
// recorded it. A file no compile has read yet is held to its #include lines alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

struct ModelTestAccess {
  NimbrelStudioModel& model;

#define NIMBREL_TEST_SETTER(Type, name, setter, slice) \
  void setter(Type value) const { model.setter(std::move(value)); }
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_TEST_SETTER)
#undef NIMBREL_TEST_SETTER

  void setSfmStepEntries(records::SfMStepKind step, records::WorkspaceStepState state,
                         double stepProgress, const std::string& message) const {
    model.setSfmStepEntries(step, std::move(state), stepProgress, message);
  }
  void resetSplatState() const { model.splat_.clearResult(true); }
  void setSfMTaskStarter(std::function<void(const std::vector<records::SfMStepKind>&)> starter) const {
    model.setSfMTaskStarter(std::move(starter));
  }
  void setPendingMemoryWarningAction(std::optional<MemoryWarningAction> action) const {
    model.setPendingMemoryWarningAction(action);
  }
  void setActiveCloudArchiveRunner(std::shared_ptr<CloudArchiveRunning> runner) const {
    model.setActiveCloudArchiveRunner(std::move(runner));
  }
  void saveWorkspaceMetadata(const std::optional<Path>& input) const {
    model.saveWorkspaceMetadata(input);
  }
  // What the window cannot hold: a transaction, the alert by its own words, the COLMAP lookup's
  // task, the cloud upload's runner and its factory.
  NimbrelStudioModel::StateTransaction transaction() const { return model.transaction(); }
  void showError(const std::string& message) const { model.showError(message); }
  const TaskHandlePointer& colmapRefreshTask() const { return model.colmapRefreshTask(); }
  const std::shared_ptr<CloudArchiveRunning>& activeCloudArchiveRunner() const {
    return model.activeCloudArchiveRunner();
  }
  const CloudArchiveRunnerFactory& cloudArchiveRunnerFactory() const {
    return model.cloudArchiveRunnerFactory();
  }

  // What the steps, the chains and the model's own operations do, driven directly.
  const TaskHandlePointer& taskHandle(WorkspaceTask task) const { return model.taskHandle(task); }
  TaskHandlePointer beginWorkspaceTask(WorkspaceTask task) const {
    return model.beginWorkspaceTask(task);
  }
  void endWorkspaceTask(WorkspaceTask task, const TaskHandlePointer& handle) const {
    model.endWorkspaceTask(task, handle);
  }
  void startMemoryMonitor(MemoryMonitor monitor, std::chrono::milliseconds interval,
                          std::function<std::optional<std::string>()> sample) const {
    model.startMemoryMonitor(monitor, interval, std::move(sample));
  }
  void stopMemoryMonitor(MemoryMonitor monitor) const { model.stopMemoryMonitor(monitor); }
  void startExtractionMemoryMonitor() const { model.startExtractionMemoryMonitor(); }
  void handleSfMProcessIdentifier(std::optional<std::int64_t> processIdentifier) const {
    model.handleSfMProcessIdentifier(processIdentifier);
  }
  void handleSplatProcessIdentifier(std::optional<std::int64_t> processIdentifier) const {
    model.handleSplatProcessIdentifier(processIdentifier);
  }
  void refreshWorkspaceState(std::function<void()> afterPublish = {}) const {
    model.refreshWorkspaceState(std::move(afterPublish));
  }
  void waitUntilWorkspaceRecordWritten() const { model.waitUntilWorkspaceRecordWritten(); }
  void runAllSteps() const { model.runAllSteps(); }
  // A chain's step has ended and its next step waits behind what was queued for the UI thread.
  bool isChainHandingOn() const {
    return model.chainStage_ == NimbrelStudioModel::ChainStage::handingOn;
  }
  void startSplatConversion() const { model.startSplatConversion(); }
  void cancelCloudUpload() const { model.cancelCloudUpload(); }
  void addRecentWorkspace(const Path& folder, const std::string& name) const {
    model.addRecentWorkspace(folder, name);
  }
  void appendOperationLog(const std::string& chunk) const { model.appendOperationLog(chunk); }
  void flushOperationLog() const { model.flushOperationLog(); }
  void appendOperationLogLine(const std::string& line) const { model.appendOperationLogLine(line); }
  void clearOperationLog() const { model.clearOperationLog(); }

  // The steps' report handlers, as their workers call them.
  void handleExtractionProgress(const TaskHandlePointer& run, double fraction,
                                const std::string& message) const {
    model.extraction_.handleProgress(run, fraction, message);
  }
  void applySfMStepProgress(records::SfMStepKind step, double fraction, const std::string& message,
                            double startedAt) const {
    model.sfm_.applyStepProgress(step, fraction, message, startedAt);
  }
  void markSfMStepCancelled(records::SfMStepKind step) const { model.sfm_.markStepCancelled(step); }
  void handleSplatConversionProgress(const trainer::SplatConversionProgress& progress,
                                     std::int64_t expectedIterations) const {
    model.splat_.handleProgress(progress, expectedIterations);
  }
};

}  // namespace nimbrel::model
