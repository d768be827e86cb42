// The process's peak resident memory for the benchmark counters of this folder.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace nimbrel::bench {

// VmHWM in MiB, 0 when it cannot be read.
inline double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Starts a new peak from the current resident size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nimbrel::bench
