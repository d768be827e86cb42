// Desktop-friendly runs yield the CPU to the person at the machine.
#pragma once

namespace orvane {

// Sets this thread's nice value to 10 unless it is already 10 or more; failures are ignored.
// On Linux the value is per thread and inherited by threads created afterwards, so the driver
// calls this before the engine starts the OpenCL driver's worker threads.
void lowerProcessPriority();

}  // namespace orvane
