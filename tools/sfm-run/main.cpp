// sfm-run INPUT WORKDIR: feature extraction (preparing INPUT into WORKDIR/SFM first), matching
// and the sparse model on the installed COLMAP, with the workspace record's default settings.
// --physical-memory GB chooses COLMAP's extraction and matching threads for that much memory;
// --colmap PATH runs that COLMAP executable (it must still answer its help like COLMAP does).
// Prints each step's progress and COLMAP's log text, and the preparation's warnings (photos it
// passed over among them) once the features are extracted; Ctrl-C cancels the running step and ends
// its COLMAP process (SIGTERM, then SIGKILL when it has not ended by the stop deadline). Exit
// status: 0 done, 1 failed, 2 usage, 130 cancelled.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/colmap/colmap_feature_extraction.h"
#include "app/colmap/colmap_feature_matching.h"
#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_sparse_model.h"
#include "app/colmap/colmap_workspace_settings.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/records/workspace_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

std::mutex outputMutex;

void printLine(const std::string& text) {
  std::lock_guard lock(outputMutex);
  std::cout << text << std::flush;
}

// The step now running, for Ctrl-C.
struct ActiveStep {
  std::mutex mutex;
  tasks::CancelToken token;
  colmap::ColmapSfMRunner* runner = nullptr;

  void cancel() {
    token.cancel();
    std::lock_guard lock(mutex);
    if (runner) runner->cancel();
  }
};

class StepScope {
 public:
  StepScope(ActiveStep& active, colmap::ColmapSfMRunner& runner) : active_(active) {
    std::lock_guard lock(active_.mutex);
    active_.runner = &runner;
  }
  ~StepScope() {
    std::lock_guard lock(active_.mutex);
    active_.runner = nullptr;
  }

 private:
  ActiveStep& active_;
};

template <typename Step>
auto runStep(const char* name, ActiveStep& active, const colmap::ColmapSfMRunnerSettings& settings,
             const std::shared_ptr<colmap::ColmapHelpCatalog>& catalog, Step step) {
  printLine(std::string("== ") + name + "\n");
  const auto start = std::chrono::steady_clock::now();
  colmap::ColmapSfMRunner runner(
      settings, [](const std::string& text) { printLine(text); },
      [](std::optional<std::int64_t> pid) {
        if (pid) printLine("[colmap process " + std::to_string(*pid) + "]\n");
      },
      active.token, catalog);
  StepScope scope(active, runner);
  const auto progress = [name](const std::string& text, double value) {
    char line[64];
    std::snprintf(line, sizeof line, "[%s %5.1f%%] ", name, value * 100);
    printLine(line + text + "\n");
  };
  auto result = step(runner, progress);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  char line[96];
  std::snprintf(line, sizeof line, "== %s done in %.1f s\n", name, seconds.count());
  printLine(line);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // The memory COLMAP's threads are chosen for, in GB (10^9 bytes); the machine's own without it.
  std::optional<double> memoryGigabytes;
  // The COLMAP to run instead of the one the locator finds (an older one, or a measuring wrapper).
  std::optional<fs::path> colmapOverride;
  bool usageError = false;
  while (argc >= 3 && std::string(argv[1]).starts_with("--")) {
    const std::string option = argv[1];
    const std::string value = argv[2];
    if (option == "--physical-memory") {
      char* end = nullptr;
      const double gigabytes = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(gigabytes > 0)) usageError = true;
      memoryGigabytes = gigabytes;
    } else if (option == "--colmap") {
      colmapOverride = fs::absolute(value);
    } else {
      usageError = true;
    }
    if (usageError) break;
    argv += 2;
    argc -= 2;
  }
  if (usageError || argc != 3) {
    std::cerr << "usage: sfm-run [--physical-memory GB] [--colmap PATH] INPUT WORKDIR\n"
                 "  INPUT: an image, a video (ordinary or 360), a folder of images and videos, or a folder\n"
                 "         prepared earlier\n"
                 "  WORKDIR: the workspace folder; its SFM folder is made afresh\n"
                 "  --physical-memory GB: choose COLMAP's threads for a machine of this memory\n"
                 "  --colmap PATH: run this COLMAP executable instead of the one found\n";
    return 2;
  }
  const fs::path input = fs::absolute(argv[1]);
  const fs::path sfm = fs::absolute(argv[2]) / "SFM";

  // Ctrl-C reaches a thread of ours, which cancels the running step; COLMAP runs in a process
  // group of its own and never sees the terminal's signal.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  ActiveStep active;
  std::thread([&active, interrupt] {
    int received = 0;
    while (sigwait(&interrupt, &received) == 0) {
      printLine("\nCancelling...\n");
      active.cancel();
    }
  }).detach();

  try {
    colmap::recreateDirectory(sfm);
    const char* path = std::getenv("PATH");
    // A Ctrl-C during the search ends the COLMAP being asked, as it ends a step's.
    const auto colmapPath =
        colmapOverride ? colmap::locateColmapExecutableAmong({*colmapOverride}, sfm, active.token)
                       : colmap::locateColmapExecutable(path ? path : "", sfm, active.token);
    active.token.throwIfCancelled();
    if (!colmapPath) throw colmap::ColmapSfMError::missingExecutable();
    printLine("COLMAP: " + colmapPath->string() + "\n");
    // A new workspace's record: the settings a workspace starts with.
    auto settings =
        colmap::colmapSettingsFromWorkspace(records::WorkspaceSettings(), input, sfm, *colmapPath);
    if (memoryGigabytes) {
      settings.machine = colmap::ColmapMachine::current();
      settings.machine->physicalMemoryBytes = static_cast<std::uint64_t>(*memoryGigabytes * 1e9);
    }
    const auto catalog = colmap::ColmapHelpCatalog::forExecutable(*colmapPath);

    const auto features = runStep("features", active, settings, catalog, [](auto& runner, auto& progress) {
      return colmap::runColmapFeatureExtraction(runner, "", records::SfMBackend::colmap, progress);
    });
    // What the preparation passed over (photos of a format it does not take, images past the
    // resolution cap, videos that failed) is said now, not only after a mapping that may fail.
    for (const auto& warning : features.preparedWarnings) printLine("warning: " + warning + "\n");
    const auto matching = runStep("matching", active, settings, catalog, [&](auto& runner, auto& progress) {
      return colmap::runColmapFeatureMatching(runner, features, progress);
    });
    const auto summary = runStep("sparse model", active, settings, catalog, [&](auto& runner, auto& progress) {
      return colmap::runColmapSparseModel(runner, matching, progress);
    });

    std::string text = "registered images " + std::to_string(summary.registeredImageCount) + " of " +
                       std::to_string(features.imageCount) + ", cameras " +
                       std::to_string(summary.cameraCount) + ", points " +
                       std::to_string(summary.pointCount) + "\nsparse model " + summary.sparseFolder +
                       "\nimages " + summary.imageFolder + "\n";
    if (summary.maskFolder) text += "masks " + *summary.maskFolder + "\n";
    // The summary's warnings start with the preparation's, said already.
    const auto said = static_cast<std::size_t>(
        std::mismatch(features.preparedWarnings.begin(), features.preparedWarnings.end(), summary.warnings.begin(),
                      summary.warnings.end())
            .first -
        features.preparedWarnings.begin());
    for (std::size_t i = said; i < summary.warnings.size(); ++i) text += "warning: " + summary.warnings[i] + "\n";
    printLine(text);
    return 0;
  } catch (const tasks::CancellationError&) {
    printLine("Cancelled\n");
    return 130;
  } catch (const std::exception& error) {
    std::lock_guard lock(outputMutex);
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
