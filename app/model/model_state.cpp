// The model's transactions: the value signals and slices a transaction changed wait for its end,
// then go out once each, followed by one `stateChanged`. A state refresh asked for inside a
// transaction runs once, at the end of the outermost, so an operation that changes many values
// reads the workspace's records once, against the values it left.
#include <algorithm>

#include "app/model/model_state.h"

#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

NimbrelStudioModel::StateTransaction::StateTransaction(NimbrelStudioModel& model) : model_(model) {
  ++model_.transactionDepth_;
}

NimbrelStudioModel::StateTransaction::~StateTransaction() { model_.endTransaction(); }

void NimbrelStudioModel::publish(void (NimbrelStudioModel::*signal)(), StateSlices slices) {
  const StateTransaction changing(*this);
  if (slices.intersects(StateSlices(StateSlice::settings) | StateSlice::input | StateSlice::tasks)) {
    syncDerivedState();
  }
  if (signal &&
      std::find(pendingSignals_.begin(), pendingSignals_.end(), signal) == pendingSignals_.end()) {
    pendingSignals_.push_back(signal);
  }
  pendingSlices_ |= slices;
}

void NimbrelStudioModel::endTransaction() {
  if (transactionDepth_ > 1) {
    --transactionDepth_;
    return;
  }
  // Still open while the refresh runs, so what it changes joins this transaction's notice. A
  // refresh can set off another (a setting it corrects), which runs here too.
  while (refreshPending_) {
    refreshPending_ = false;
    refreshWorkspaceStateNow();
  }
  transactionDepth_ = 0;
  if (pendingSignals_.empty() && pendingSlices_.empty()) return;
  // Taken out first: a listener may start a transaction of its own.
  const std::vector<void (NimbrelStudioModel::*)()> valueSignals = std::move(pendingSignals_);
  const StateSlices changed = pendingSlices_;
  pendingSignals_.clear();
  pendingSlices_ = {};
  for (auto signal : valueSignals) emit(this->*signal)();
  emit stateChanged(changed);
}

void NimbrelStudioModel::syncDerivedState() {
  state_.isAnyWorkspaceTaskRunning = isAnyWorkspaceTaskRunning();
  state_.videoProcessingDurationLimitSeconds = videoProcessingDurationLimitSeconds();
  state_.processedVideoDurationSeconds = processedVideoDurationSeconds();
}

}  // namespace nimbrel::model
