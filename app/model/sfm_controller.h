// The three COLMAP steps of a workspace (features, matching, sparse model) run as one task: the
// queue of steps, one step at a time on a worker thread through app/colmap, their records, cancel
// and failure, and the invalidation of the later steps. It owns the queue and the running COLMAP
// runner; its task handle is the model's (`taskHandle`). What the window shows of it, its slice of
// the state, it writes through its slice's writer, each report in one transaction.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/model/model_types.h"
#include "app/model/state_slice_writer.h"
#include "app/model/step_controller_key.h"
#include "app/records/extraction_records.h"
#include "app/records/sfm_settings.h"
#include "app/records/workspace_enums.h"

namespace nimbrel::model {

class NimbrelStudioModel;

class SfMController {
 public:
  // `state` is the writer of this step's slice, the only state the controller changes.
  SfMController(NimbrelStudioModel& model, SfMStateWriter state) : model_(model), state_(state) {}
  SfMController(const SfMController&) = delete;
  SfMController& operator=(const SfMController&) = delete;

  // Set exactly while the task runs.
  const TaskHandlePointer& handle() const;
  // A COLMAP runner is held from a step's start until its result has reached the UI thread.
  bool hasRunner() const { return runner_ != nullptr; }

  // The steps not yet valid, in order; an alert when images are not prepared.
  void run();
  // Nothing when the task already runs.
  void start(const std::vector<records::SfMStepKind>& steps);
  // The task is cancelled before the running COLMAP process is ended.
  void cancel();

  // What a step shows while it runs, when it completes, and when it ended early.
  void applyStepProgress(records::SfMStepKind step, double fraction, const std::string& message,
                         double startedAt);
  // `elapsedSeconds`: how long the step ran, as its record keeps it.
  void completeStep(records::SfMStepKind step, const std::string& message, double elapsedSeconds);
  void markStepCancelled(records::SfMStepKind step);
  void markStepFailed(records::SfMStepKind step, const std::string& message);
  // Before `step` runs: its record files and those of the steps after it go, with what `clear`
  // clears, and the splat result trained on them.
  void resetOutputs(records::SfMStepKind step, const std::filesystem::path& sfmFolder);
  // The one clear of this step's slice: the records of `from` and of the steps after it and what
  // was derived from them (the summary, the sparse folder, the bar, the times, each cleared
  // step's row and the SfM's state), with `statusMessage` as the SfM's text. A new value of the
  // slice is cleared here. Touches no file: a caller that replaces them says so.
  void clear(records::SfMStepKind from, const std::string& statusMessage);
  // The SfM's state from its steps': running while one runs.
  void updateState();
  // The runner settings for the workspace's current choices, its machine included (the memory
  // estimate reads the thread choice from them).
  colmap::ColmapSfMRunnerSettings runnerSettings(
      const std::filesystem::path& sfmFolder, const records::ExtractionMetadata& extraction) const;

 private:
  // What one runner call gave back: its record, or how it ended.
  struct Outcome;
  // How the task ended when no further step could begin: a failure's description, or cancelled.
  struct TaskEnd;
  // Begins the next queued step; how the task ended instead when none is left or it could not
  // begin. The caller ends the task (`endTask`) in its transaction and hands on to the chain
  // once that has ended, so the chain's next step starts in a transaction of its own.
  std::optional<TaskEnd> beginNext(const TaskHandlePointer& run);
  void beginStep(const TaskHandlePointer& run, records::SfMStepKind step);
  // A step's result reached the UI thread: the step ends, the next begins or the task ends.
  void finishStep(const TaskHandlePointer& run, records::SfMStepKind step, const Outcome& outcome,
                  const std::string& extractionFingerprint, records::SfMBackend backend,
                  double startedAt, const std::filesystem::path& sfmFolder);
  // A completed step's record and texts; how the task ended when they could not be kept.
  std::optional<TaskEnd> endStep(records::SfMStepKind step, const Outcome& outcome,
                                 const std::string& extractionFingerprint,
                                 records::SfMBackend backend, double startedAt,
                                 const std::filesystem::path& sfmFolder);
  // The task's end in one transaction, then the chain.
  void finishTask(const TaskHandlePointer& run, const std::optional<std::string>& failure,
                  bool cancelled);
  // The task's end inside the caller's transaction; the caller hands on to the chain after it.
  void endTask(const TaskHandlePointer& run, const std::optional<std::string>& failure,
               bool cancelled);
  std::shared_ptr<colmap::ColmapSfMRunner> makeRunner(const std::filesystem::path& sfmFolder,
                                                      const records::ExtractionMetadata& extraction,
                                                      const TaskHandlePointer& run);

  // Opens the model's ways in for the step controllers (step_controller_key.h).
  static StepControllerKey key() { return {}; }

  NimbrelStudioModel& model_;
  const SfMStateWriter state_;
  std::deque<records::SfMStepKind> queue_;
  std::shared_ptr<colmap::ColmapSfMRunner> runner_;
};

}  // namespace nimbrel::model
