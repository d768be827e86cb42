// Tests only: the one way a test reaches what the app cannot, to set the model's state up
// directly (each value's setter, one SfM step's entries) and to call the steps' report handlers as
// a worker would. The model names it its friend; nothing outside the tests includes this file.
#pragma once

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
