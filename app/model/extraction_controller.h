// The image preparation step of a workspace: its checks, the invalidation of the later steps, the
// run on a worker thread, its progress and estimate, and its outcome. It owns the run's start
// time; its task handle is the model's (`taskHandle`). What the window shows of it, its slice of the
// state, it writes through its slice's writer, each report in one transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/model/model_types.h"
#include "app/model/state_slice_writer.h"
#include "app/model/step_controller_key.h"

namespace nimbrel::model {

class NimbrelStudioModel;

class ExtractionController {
 public:
  // `state` is the writer of this step's slice, the only state the controller changes.
  ExtractionController(NimbrelStudioModel& model, ExtractionStateWriter state) : model_(model), state_(state) {}
  ExtractionController(const ExtractionController&) = delete;
  ExtractionController& operator=(const ExtractionController&) = delete;

  // Set exactly while a run goes on.
  const TaskHandlePointer& handle() const;

  void start();
  // A report of `run`; one of a run that is no longer the current one is dropped.
  void handleProgress(const TaskHandlePointer& run, double fraction, const std::string& message);
  void cancel();
  // The one clear of this step's slice: no prepared images, no run, `message` the step's text. A
  // new value of the slice is cleared here.
  void clear(const std::string& message);
  // A refresh that shows the step's state from its records ends the estimate's clock.
  void forgetStartTime() { startedAt_.reset(); }

 private:
  // How a run ended: its record, a cancellation, or a failure's description.
  struct Outcome;
  // `extracted`: the folder the run prepared its images in, where its record goes.
  void finish(const TaskHandlePointer& run, const Outcome& outcome,
              const std::filesystem::path& extracted);
  void showOutcome(const Outcome& outcome);

  // Opens the model's ways in for the step controllers (step_controller_key.h).
  static StepControllerKey key() { return {}; }

  NimbrelStudioModel& model_;
  const ExtractionStateWriter state_;
  // On the services' steady clock.
  std::optional<double> startedAt_;
};

}  // namespace nimbrel::model
