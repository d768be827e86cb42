// The key to the model's operations that exist for the step controllers alone (a step's task
// handle, its RAM monitor, its durations, the hand-on to a chain, the COLMAP log, the clears of a
// later step's results). Only the three controllers make one, so the window, or any other caller,
// cannot end a step's task under its controller or write the log. What the compiler refuses
// (state_write_probe.cpp holds each): a key made anywhere but in the three controllers (the
// constructor is private), made of bytes by `std::bit_cast` (the copy is user-provided, so the key
// is not trivially copyable), and made by a class derived from it that copies its own base into
// being (the class is final). What it cannot refuse is undefined behaviour: a key read from memory
// that holds none (a `reinterpret_cast`, an inactive union member) or a second class under a
// controller's name. The copy stays public because the controllers hand their key on through
// `std::optional`'s in-place construction; whoever holds one may pass it on.
#pragma once

namespace nimbrel::model {

class StepControllerKey final {
  friend class ExtractionController;
  friend class SfMController;
  friend class SplatController;
  StepControllerKey() = default;

 public:
  StepControllerKey(const StepControllerKey&) {}  // user-provided on purpose (above)
};

}  // namespace nimbrel::model
