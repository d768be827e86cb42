// The image preparation step of a workspace: its checks, the invalidation of the later steps, the
// run on a worker thread, its progress and estimate, and its outcome. It owns the step's task
// handle and the run's start time; everything the window shows goes through the model's setters.
#pragma once

#include <optional>
#include <string>

#include "app/model/model_types.h"

namespace nimbrel::model {

class NimbrelStudioModel;

class ExtractionController {
 public:
  explicit ExtractionController(NimbrelStudioModel& model) : model_(model) {}
  ExtractionController(const ExtractionController&) = delete;
  ExtractionController& operator=(const ExtractionController&) = delete;

  // Set exactly while a run goes on.
  const TaskHandlePointer& handle() const { return handle_; }

  void start();
  // A report of `run`; one of a run that is no longer the current one is dropped.
  void handleProgress(const TaskHandlePointer& run, double fraction, const std::string& message);
  void cancel();

 private:
  // The model's task-handle rule sets and clears the handle; its state derivation resets the
  // start time.
  friend class NimbrelStudioModel;

  // How a run ended: its record, a cancellation, or a failure's description.
  struct Outcome;
  void finish(const TaskHandlePointer& run, const Outcome& outcome);
  void showOutcome(const Outcome& outcome);

  NimbrelStudioModel& model_;
  TaskHandlePointer handle_;
  // On the services' steady clock.
  std::optional<double> startedAt_;
};

}  // namespace nimbrel::model
