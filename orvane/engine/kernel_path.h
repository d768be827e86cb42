// Where the trainer finds its kernel source: beside its own executable (build tree) or in the
// installed share folder; development builds also look in the working directory.
#pragma once

#include <filesystem>

namespace orvane {

struct KernelSearch {
  // The running executable; empty: use the program path given to the search.
  std::filesystem::path executable;
  // Also try kernels/OrvaneKernels.cl and orvane/kernels/OrvaneKernels.cl under the working directory.
  bool workingDirectory = false;
};

// The search with this process's settings: /proc/self/exe, and the working-directory candidates
// only in builds configured with NIMBREL_DEV_PATHS.
KernelSearch defaultKernelSearch();

// Candidates, in order: D/kernels/OrvaneKernels.cl, D/../share/orvane/OrvaneKernels.cl (D the folder
// of the executable, or of `programPath` made absolute when no executable is known), then the
// working-directory ones. The first path at which anything exists is returned, normalised.
// Throws std::runtime_error "Could not locate kernels/OrvaneKernels.cl".
std::filesystem::path findKernelSourcePath(const char* programPath, const KernelSearch& search);
std::filesystem::path findKernelSourcePath(const char* programPath);

}  // namespace orvane
