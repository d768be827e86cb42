// What a step controller may change of the published state: the values of its own slice, and
// nothing else. The model makes one writer per controller and hands it over at construction; no
// one else can make one, and a writer's setters for another slice's values do not compile, so a
// controller that wrote another step's state would not build. A write is the model's setter of
// the value, with its notices (one per transaction).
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
