// Never built into anything: the state write probe (state_write_probe.cmake) compiles each case
// below alone and holds that the first compiles and every other fails, so the rules the header
// comments state are the compiler's, not a convention.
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
#endif

}  // namespace nimbrel::model
