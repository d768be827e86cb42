// The splat generation step of a workspace: the run's trainer settings, the run on the training
// thread through app/trainer-runner, its progress and estimate, stop-and-export, cancel, and the
// run's record. It owns the run's control token, the run counter and the training start time;
// its task handle is the model's (`taskHandle`). What the window shows of it, its slice of the
// state, it writes through its slice's writer, each report in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/model/model_types.h"
#include "app/model/state_slice_writer.h"
#include "app/model/step_controller_key.h"
#include "app/records/workspace_settings.h"
#include "app/trainer-runner/run_records.h"
#include "app/trainer-runner/run_settings.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {

class NimbrelStudioModel;

// The trainer settings of a run started with `settings` (clamped first, as a saved record is).
trainer::SplatConversionConfig splatConversionConfig(const records::WorkspaceSettings& settings);

class SplatController {
 public:
  // `state` is the writer of this step's slice, the only state the controller changes.
  SplatController(NimbrelStudioModel& model, SplatStateWriter state) : model_(model), state_(state) {}
  SplatController(const SplatController&) = delete;
  SplatController& operator=(const SplatController&) = delete;

  // Set exactly while a run goes on.
  const TaskHandlePointer& handle() const;
  // Held from a run's start until its result has reached the UI thread, so its trainer process
  // may still be alive while it is.
  const std::shared_ptr<trainer::SplatConversionControlToken>& control() const { return control_; }

  // An alert when the workspace holds no sparse model to train on.
  void start();
  void handleProgress(const trainer::SplatConversionProgress& progress,
                      std::int64_t expectedIterations);
  // The trainer ends its training early and exports what it has; nothing when no run goes on.
  void stopAndExport();
  void cancel();
  // The one clear of this step's slice: the result and its files, the state idle, the RAM monitor
  // stopped; with `resetProgress`, the bar and its text too. The run's progress details always
  // start over. A new value of the slice is cleared here.
  void clearResult(bool resetProgress);
  // A finished run's result, as the window shows it (the run's own or one a refresh found on
  // disk); the state turns complete last.
  void publishResult(const trainer::SplatConversionSummary& summary, std::int64_t totalIterations);
  // The phase, step counts, live count, estimate, elapsed time and stop-and-export request start
  // over.
  void resetProgressDetails();
  // A refresh or reset of the splat step's state ends the estimate's clock.
  void forgetTrainingStartTime() { trainingStartedAt_.reset(); }

 private:
  // How a run ended.
  struct Outcome;
  // `record`: the run's record as its start described it, to be completed with its result.
  void finish(const TaskHandlePointer& run, const Outcome& outcome,
              const std::optional<trainer::SplatMetadata>& record);

  // Opens the model's ways in for the step controllers (step_controller_key.h).
  static StepControllerKey key() { return {}; }

  NimbrelStudioModel& model_;
  const SplatStateWriter state_;
  std::shared_ptr<trainer::SplatConversionControlToken> control_;
  // Numbers this model's runs (from 1); each run's progress reports carry its number.
  std::uint64_t runCounter_ = 0;
  // When the current run began training, on the services' steady clock.
  std::optional<double> trainingStartedAt_;
  // When the run in flight started (steady seconds): its elapsed time counts from here.
  std::optional<double> runStartedAt_;
  // The trainer reports every few steps, which on a CPU can be many seconds apart: while a run
  // goes, this timer moves its elapsed time on every second in between.
  std::shared_ptr<void> elapsedTicker_;
};

}  // namespace nimbrel::model
