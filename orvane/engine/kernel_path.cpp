/*
 * Finds the kernel source by building an ordered list of candidate paths and returning the first
 * that exists. Earlier entries win, so the build tree beside the executable comes before the
 * installed share folder.
 */
#include "orvane/engine/kernel_path.h"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvane {

namespace fs = std::filesystem;

KernelSearch defaultKernelSearch() {
  KernelSearch search;
  std::error_code error;
  search.executable = fs::read_symlink("/proc/self/exe", error);
  // An empty path makes the search fall back to the program path.
  if (error) search.executable.clear();
#ifdef NIMBREL_DEV_PATHS
  search.workingDirectory = true;
#endif
  return search;
}

fs::path findKernelSourcePath(const char* programPath, const KernelSearch& search) {
  std::vector<fs::path> candidates;
  std::error_code error;
  fs::path program = search.executable;
  if (program.empty() && programPath != nullptr && *programPath != '\0') {
    program = programPath;
    if (!program.has_root_directory()) {
      const fs::path cwd = fs::current_path(error);
      // Without a working directory a relative program path cannot be resolved; the empty result
      // drops both executable candidates.
      program = error ? fs::path() : cwd / program;
    }
  }
  if (!program.empty()) {
    const fs::path folder = program.parent_path();
    candidates.push_back(folder / "kernels" / "OrvaneKernels.cl");
    candidates.push_back(folder / ".." / "share" / "orvane" / "OrvaneKernels.cl");
  }
  if (search.workingDirectory) {
    const fs::path cwd = fs::current_path(error);
    if (!error) {
      candidates.push_back(cwd / "kernels" / "OrvaneKernels.cl");
      candidates.push_back(cwd / "orvane" / "kernels" / "OrvaneKernels.cl");
    }
  }
  for (const fs::path& candidate : candidates) {
    // Resolves ".." by text alone: /opt/bin/../share becomes /opt/share, even if bin is a link.
    const fs::path normal = candidate.lexically_normal();
    // symlink_status does not follow a final link, so a dangling link counts as present. A path
    // whose status cannot be read is passed over.
    std::error_code statusError;
    // Anything at the path counts (a folder too): construction then reports it unreadable.
    if (fs::exists(fs::symlink_status(normal, statusError)) && !statusError) return normal;
  }
  throw std::runtime_error("Could not locate kernels/OrvaneKernels.cl");
}

fs::path findKernelSourcePath(const char* programPath) {
  return findKernelSourcePath(programPath, defaultKernelSearch());
}

}  // namespace orvane
