// The training driver: one run from dataset to exported splats.
#pragma once

#include <ostream>

#include "orvane/core/program_options.h"
#include "orvane/engine/engine.h"

namespace orvane {

// Lowers the priority when asked, builds the GPU engine from the kernel source found beside the
// program, and runs, writing progress lines to out and warnings to err. Returns the exit status:
// 0 done (or stopped and exported), 2 cancelled. Throws on failure.
int runTrainer(const ProgramOptions& options, const char* argv0, std::ostream& out, std::ostream& err);

// The run itself on a given engine, writing progress lines to out and warnings to err.
int runTrainerWith(const ProgramOptions& options, TrainingEngine& engine, std::ostream& out, std::ostream& err);

// The failure of a run without a GPU device and without --allow-cpu-fallback.
extern const char* const kNoDeviceMessage;

}  // namespace orvane
