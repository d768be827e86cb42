// The changes the app makes to its own environment, all on the main thread before any other thread
// exists. glibc's setenv may grow and move the environment array while another thread reads it
// with getenv, which ends in a crash far from the cause; readers are everywhere (Qt, the OpenCL
// driver, the C library's locale code, the COLMAP probes).
#pragma once

namespace nimbrel::shell {

// WebEngine's switches, Qt Multimedia's backend, and the variables the OpenCL driver sets when it
// first lists its devices (PoCL sets HWLOC_PLUGINS_PATH there and starts its worker threads), so
// the device is chosen here once: every later choice finds the driver set up and changes nothing.
// Call first in main, before Qt; takes the driver's start-up time (a few hundred milliseconds
// with PoCL) before the window shows.
void settleProcessEnvironment();

}  // namespace nimbrel::shell
