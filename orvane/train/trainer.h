// The training driver: one run from dataset to exported splats.
#pragma once

#include "orvane/cli/options.h"

namespace orvane {

// Returns the exit status: 0 done (or stopped and exported), 2 cancelled. Throws on failure.
int runTrainer(const ProgramOptions& options, const char* argv0);

}  // namespace orvane
