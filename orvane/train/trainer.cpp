#include "orvane/train/trainer.h"

#include <stdexcept>

namespace orvane {

int runTrainer(const ProgramOptions&, const char*) {
  // Until the training driver lands, a valid command line must still end visibly as a failure.
  throw std::runtime_error("Training is not available in this build yet: the training driver is not built.");
}

}  // namespace orvane
