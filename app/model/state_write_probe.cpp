// Never built into anything: the state write probe (state_write_probe.cmake) compiles each case
// below alone and holds that the first compiles and every other fails, so the rules the header
// comments state are the compiler's, not a convention.
#include <optional>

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
#endif

}  // namespace nimbrel::model
