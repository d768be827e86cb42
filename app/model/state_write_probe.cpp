// Never built into anything: the state write probe (state_write_probe.cmake) compiles each case
// below alone and holds that the first compiles and every other fails, so the rules the header
// comments state are the compiler's, not a convention.
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

#if NIMBREL_WRITE_PROBE == 0
// A controller writes a value of its own slice through the writer it was handed.
void probe(const ExtractionStateWriter& state) { state.setExtractionProgress(0.5); }
#elif NIMBREL_WRITE_PROBE == 1
// A controller writes another step's value through its writer.
void probe(const ExtractionStateWriter& state) {
  state.setSfmState(records::WorkspaceStepState::running());
}
#elif NIMBREL_WRITE_PROBE == 2
// Code outside the model calls one of its setters.
void probe(NimbrelStudioModel& model) { model.setInputPath(std::nullopt); }
#elif NIMBREL_WRITE_PROBE == 3
// Code outside the model calls one of its multi-field writers.
void probe(NimbrelStudioModel& model) {
  model.setSfmStepEntries(records::SfMStepKind::features, records::WorkspaceStepState::missing(), 0,
                          "Ready");
}
#elif NIMBREL_WRITE_PROBE == 4
// Code outside the model makes itself a writer.
void probe(NimbrelStudioModel& model) {
  const ExtractionStateWriter state(model);
  state.setExtractionProgress(0.5);
}
#elif NIMBREL_WRITE_PROBE == 5
// The window begins a step's task (or ends one under its controller).
void probe(NimbrelStudioModel& model) { model.beginWorkspaceTask(WorkspaceTask::sfm); }
#elif NIMBREL_WRITE_PROBE == 6
// The window makes itself the controllers' key to end a step's task.
void probe(NimbrelStudioModel& model) {
  model.endWorkspaceTask(StepControllerKey{}, WorkspaceTask::sfm, nullptr);
}
#elif NIMBREL_WRITE_PROBE == 7
// A writer specialized outside the model, for a slice no step owns.
template <>
class StateSliceWriter<StateSlice::alerts> {
 public:
  explicit StateSliceWriter(NimbrelStudioModel& model) : model_(&model) {}
  void setErrorMessage(std::string value) const { model_->setErrorMessage(std::move(value)); }

 private:
  NimbrelStudioModel* model_;
};
void probe(NimbrelStudioModel& model) { StateSliceWriter<StateSlice::alerts>(model).setErrorMessage("x"); }
#elif NIMBREL_WRITE_PROBE == 8
// A member of a step's writer specialized outside the model, to write another slice's value.
template <>
void StateSliceWriter<StateSlice::extraction>::setExtractionProgress(double) const {
  model_->setInputPath(std::nullopt);
}
#elif NIMBREL_WRITE_PROBE == 9
// The window stops the trainer through the run's control token, round the model's command.
void probe(NimbrelStudioModel& model) { model.activeSplatConversionControl()->requestStopAndExport(); }
#elif NIMBREL_WRITE_PROBE == 10
// The window closes the mailbox every step's result comes back through.
void probe(NimbrelStudioModel& model) { model.mailbox()->close(); }
#elif NIMBREL_WRITE_PROBE == 11
// The window holds a transaction, so the model's notices wait for it.
void probe(NimbrelStudioModel& model) { const auto holding = model.transaction(); }
#elif NIMBREL_WRITE_PROBE == 12
// The same, made by hand.
void probe(NimbrelStudioModel& model) { const NimbrelStudioModel::StateTransaction holding(model); }
#elif NIMBREL_WRITE_PROBE == 13
// The window forges the controllers' key from a byte.
void probe(NimbrelStudioModel& model) {
  const StepControllerKey forged = std::bit_cast<StepControllerKey>(char{0});
  model.endWorkspaceTask(forged, WorkspaceTask::sfm, nullptr);
}
#elif NIMBREL_WRITE_PROBE == 14
// The window cancels the lookup of COLMAP.
void probe(NimbrelStudioModel& model) { model.colmapRefreshTask()->cancel(); }
#elif NIMBREL_WRITE_PROBE == 15
// The window ends a cloud upload's packaging round the model.
void probe(NimbrelStudioModel& model) { model.activeCloudArchiveRunner()->cancel(); }
#elif NIMBREL_WRITE_PROBE == 16
// The window raises an alert of its own words; a refusal is the command's to give.
void probe(NimbrelStudioModel& model) { model.showError("Prepare images first."); }
#elif NIMBREL_WRITE_PROBE == 17
// The window derives from the controllers' key and copies its own base into being.
struct ForgedKey : StepControllerKey {
  ForgedKey() : StepControllerKey(*this) {}
};
void probe(NimbrelStudioModel& model) {
  model.endWorkspaceTask(ForgedKey{}, WorkspaceTask::sfm, nullptr);
}
#endif

}  // namespace nimbrel::model
