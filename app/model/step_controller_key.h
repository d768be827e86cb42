// The key to the model's operations that exist for the step controllers alone (a step's task
// handle, its RAM monitor, its durations, the hand-on to a chain, the COLMAP log, the clears of a
// later step's results). Only the three controllers make one, so the window, or any other caller,
// cannot end a step's task under its controller or write the log: the compiler refuses the call
// (state_write_probe.cpp holds it). The model's own operations call the private namesakes. Its
// copy is its own, so the key is not trivially copyable and cannot be made of bytes
// (`std::bit_cast`, which needs a trivially copyable type); whoever holds one may still pass it on.
#pragma once

namespace nimbrel::model {

class StepControllerKey {
  friend class ExtractionController;
  friend class SfMController;
  friend class SplatController;
  StepControllerKey() = default;

 public:
  StepControllerKey(const StepControllerKey&) {}  // user-provided on purpose (above)
};

}  // namespace nimbrel::model
