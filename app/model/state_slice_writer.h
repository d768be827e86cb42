// What a step controller is handed to change the published state: the setters of its own slice's
// values. The compiler holds two things here: only the model constructs a writer (the constructor
// is private, the model its friend), and a writer's setter of a value outside its slice does not
// compile (each setter requires the writer's slice to be the value's). The model's own setters
// are private, so a controller changes another slice only through the model's named operations
// (an alert, the operation log, a later step's result cleared by name). A write is the model's
// setter of the value, with its notices (one per transaction).
#pragma once

#include <string>

#include "app/model/model_state.h"

namespace nimbrel::model {

class NimbrelStudioModel;

template <StateSlice Slice>
class StateSliceWriter {
 public:
#define NIMBREL_SLICE_WRITER_SETTER(Type, name, setter, slice) \
  void setter(Type value) const requires(Slice == StateSlice::slice);
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_SLICE_WRITER_SETTER)
#undef NIMBREL_SLICE_WRITER_SETTER

  // One entry of the SfM steps' maps (state, progress, text; the elapsed time cleared).
  void setSfmStepEntries(records::SfMStepKind step, records::WorkspaceStepState state,
                         double stepProgress, const std::string& message) const
    requires(Slice == StateSlice::sfm);

 private:
  friend class NimbrelStudioModel;
  explicit StateSliceWriter(NimbrelStudioModel& model) : model_(&model) {}

  NimbrelStudioModel* model_;
};

using ExtractionStateWriter = StateSliceWriter<StateSlice::extraction>;
using SfMStateWriter = StateSliceWriter<StateSlice::sfm>;
using SplatStateWriter = StateSliceWriter<StateSlice::splat>;

}  // namespace nimbrel::model
