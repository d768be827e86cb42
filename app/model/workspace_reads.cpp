// The state refresh: the step records are read off the UI thread and come back through the
// mailbox; the UI thread only derives the states from what was read and publishes them. One read
// is on its way at a time; refreshes asked for meanwhile are answered by the read that follows it
// when the one on its way no longer answers them, so a burst of changes costs at most two reads.
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "app/base/diagnostics.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/workspace_reads.h"

namespace nimbrel::model {

namespace {

constexpr const char* readingWorkspaceMessage = "Reading workspace...";

// A read that fails as a whole (a folder that cannot be listed midway) counts as finding no
// record, as one record that cannot be read does: the steps run again. It must come back either
// way, or no later refresh would read; only the quit's cancel ends it without an answer, when
// nothing reads again.
WorkspaceRecordsOnDisk readOrFindNothing(const WorkspaceReadKey& key, const tasks::CancelToken& cancel) {
  try {
    return readWorkspaceRecords(key.workspace, key.splatRun, cancel);
  } catch (const tasks::CancellationError&) {
    throw;
  } catch (const std::exception& failure) {
    base::writeDiagnostic("Step records of " + key.workspace.string() + " not read: " + failure.what());
    return {};
  }
}

}  // namespace

void NimbrelStudioModel::refreshWorkspaceState(std::function<void()> afterPublish) {
  // The folder may have changed under the last read: a step wrote to it, or the caller knows.
  ++reads_.diskGeneration;
  if (afterPublish) {
    reads_.afterPublish.push_back(
        {state_.outputFolder.value_or(Path()), std::move(afterPublish)});
  }
  requestWorkspaceRefresh();
}

void NimbrelStudioModel::rederiveWorkspaceState() {
  // The records may have changed outside the app since they were last read (a copied result, a
  // deleted run): a change the user makes reads them again.
  reads_.isRereadWanted = true;
  requestWorkspaceRefresh();
}

void NimbrelStudioModel::requestWorkspaceRefresh() {
  ++refreshCounts_.refreshRequests;
  if (transactionDepth_ > 0) {
    refreshPending_ = true;
    return;
  }
  const StateTransaction refreshing(*this);
  refreshWorkspaceStateNow();
}

void NimbrelStudioModel::refreshWorkspaceStateNow() {
  // A refresh publishes every state it derives, and the outcomes shown over them, whatever the
  // window already shows: what it announces is only what differs from before, so a read that
  // finds what a step's end already showed says nothing, and one that finds a change names only
  // the values and slices it changed. What the transaction around it changed stays announced.
  const ModelState before = state_;
  std::vector<void (NimbrelStudioModel::*)()> heldSignals = std::exchange(pendingSignals_, {});
  const StateSlices heldSlices = std::exchange(pendingSlices_, {});
  publishRecordsRead();
  // A step's task set or cleared on the way is no value of the state record: its notice stays.
  const bool tasksChanged =
      std::find(pendingSignals_.begin(), pendingSignals_.end(),
                &NimbrelStudioModel::workspaceTasksChanged) != pendingSignals_.end();
  pendingSignals_ = std::move(heldSignals);
  pendingSlices_ = heldSlices;
  announceChangesSince(before);
  if (tasksChanged) publish(&NimbrelStudioModel::workspaceTasksChanged, StateSlice::tasks);
}

void NimbrelStudioModel::publishRecordsRead() {
  // Taken first: a refresh that reads nothing (a step runs, no workspace or input) drops it.
  const bool reread = std::exchange(reads_.isRereadWanted, false);
  // A running step owns the states it shows; its end asks for a refresh of its own.
  if (isAnyWorkspaceTaskRunning()) {
    runAfterPublish();
    return;
  }
  std::optional<records::ExtractionSettingsSnapshot> snapshot;
  if (state_.outputFolder) snapshot = currentExtractionSettings();
  if (!snapshot) {
    setReadingWorkspace(false);
    if (!state_.outputFolder) {
      resetWorkspaceState("Choose a workspace to begin.");
    } else {
      resetWorkspaceState(state_.inputPath
                              ? state_.inputAnalysis.message
                              : missingInputMessage_.value_or("Choose an input for this workspace."));
    }
    runAfterPublish();
    return;
  }
  const WorkspaceReadKey key{*state_.outputFolder, currentSplatConversionConfig()};
  const bool readsInPlace = !services_.runWorkspaceRead;
  if (reread && readsInPlace) ++reads_.diskGeneration;
  if (!lastReadAnswers(reads_, key)) {
    if (!readsInPlace) {
      // A read on its way began before this change, so one more follows it; changes made
      // meanwhile share that one.
      if (reread) ++reads_.diskGeneration;
      startWorkspaceRead(key);
      return;
    }
    // On this thread, where nothing else could run meanwhile: nothing to stop it for.
    WorkspaceRecordsOnDisk onDisk = readOrFindNothing(key, tasks::CancelToken());
    ++refreshCounts_.recordReads;
    if (onDisk.sfm) ++refreshCounts_.splatRunScans;
    reads_.last = WorkspaceRead{key, reads_.diskGeneration, std::move(onDisk)};
  }
  ++refreshCounts_.stepStateDerivations;
  const WorkspaceRecordsOnDisk& onDisk = reads_.last->onDisk;
  publishWorkspaceStepStates(onDisk,
                             deriveWorkspaceStepStates(onDisk, state_.settings,
                                                       state_.inputAnalysis, snapshot->fingerprint()),
                             key.splatRun.totalIterations);
  reads_.publishedWorkspace = key.workspace;
  setReadingWorkspace(false);
  runAfterPublish();
  if (reread && !readsInPlace) {
    // The states followed the change at once from the last read; what the disk holds now comes
    // with the next.
    ++reads_.diskGeneration;
    startWorkspaceRead(key);
  }
}

void NimbrelStudioModel::startWorkspaceRead(const WorkspaceReadKey& key) {
  // Until the read is back, the states shown are another workspace's: they go, and nothing
  // starts. The same workspace's keep showing (a step's end, a trainer setting).
  if (reads_.publishedWorkspace != key.workspace && !state_.isReadingWorkspace) {
    resetWorkspaceState(readingWorkspaceMessage);
    setReadingWorkspace(true);
  }
  // The read on its way is answered when it comes back, and read again if it no longer answers.
  if (reads_.isReadInFlight) return;
  reads_.isReadInFlight = true;
  tasks::Job job{.name = "read of the workspace's records", .cancel = quitting_};
  job.work = [mailbox = mailbox_, key, generation = reads_.diskGeneration, quitting = quitting_, this] {
    std::optional<WorkspaceRead> done;
    try {
      done = WorkspaceRead{key, generation, readOrFindNothing(key, quitting)};
    } catch (const tasks::CancellationError&) {
      return;  // the app is quitting: nothing waits for the states any more
    }
    WorkspaceRead read = std::move(*done);
    // Closed once the model is going, so `this` is only reached while it lives.
    mailbox->post([this, read = std::move(read)]() mutable { workspaceRecordsRead(std::move(read)); });
  };
  services_.runWorkspaceRead(std::move(job));
}

void NimbrelStudioModel::workspaceRecordsRead(WorkspaceRead read) {
  reads_.isReadInFlight = false;
  ++refreshCounts_.recordReads;
  if (read.onDisk.sfm) ++refreshCounts_.splatRunScans;
  // Kept whatever it answers: a read from before the folder last changed, or of another key,
  // answers no refresh, and the one below reads again.
  reads_.last = std::move(read);
  requestWorkspaceRefresh();
}

void NimbrelStudioModel::runAfterPublish() {
  // Taken out first: what runs may ask for a refresh of its own.
  std::vector<WorkspaceReads::AfterPublish> waiting = std::exchange(reads_.afterPublish, {});
  const Path current = state_.outputFolder.value_or(Path());
  // An outcome of the workspace left meanwhile is not shown over another's states.
  for (WorkspaceReads::AfterPublish& entry : waiting) {
    if (entry.workspace == current) entry.run();
  }
}

void NimbrelStudioModel::setReadingWorkspace(bool reading) {
  if (state_.isReadingWorkspace == reading) return;
  state_.isReadingWorkspace = reading;
  // What may start follows it as it follows a step's task: a read that brings back the states
  // the window already shows announces nothing else, and Run All would stay disabled.
  publish(&NimbrelStudioModel::workspaceTasksChanged, StateSlice::tasks);
}

}  // namespace nimbrel::model
