// For tests that run the trainer as a child process and compare its numbers between runs.
#pragma once

#include <string>
#include <vector>

namespace orvane::testing {

// This process's environment ("NAME=value" entries) with PoCL held to one worker thread. Each
// OpenCL work-group then runs in the same order every time, so the trainer's float sums (atomics
// across work-groups) and the run's result are the same however loaded the machine is; with
// several workers the order follows the scheduler, and refinement over tens or hundreds of steps
// turns a few tenths of a dB into another scene.
std::vector<std::string> singleWorkerEnvironment();

}  // namespace orvane::testing
