// Wall time of each step of the model's Run All on a folder of photos, with the installed COLMAP
// and the trainer of this build: image preparation, the three COLMAP steps and splat generation.
// One run, so the figures are a single measurement; run it on a quiet machine, and under
// `taskset -c 0,1` for a two-core figure (COLMAP and the trainer size their threads by the cores
// they are given).
//
//   bench_run_all PHOTO_FOLDER [--training-steps N] [--orvane PATH] [--colmap PATH]
//
// The workspace goes into a temporary Documents folder that is removed at the end; the photo
// folder is only read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/model/model_test_access.h"
#include "app/model/nimbrel_studio_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::model::NimbrelStudioModel;
using nimbrel::model::SfMStepKind;

// Which step the model is running now, as the bench names it; empty when none is.
std::string activeStep(const NimbrelStudioModel& model) {
  if (model.isWorkspaceTaskRunning(nimbrel::model::WorkspaceTask::extraction)) return "Image preparation";
  if (const auto step = model.runningSfMStep()) {
    switch (*step) {
      case SfMStepKind::features: return "Feature extraction";
      case SfMStepKind::matching: return "Feature matching";
      case SfMStepKind::sparseModel: return "Sparse model";
    }
  }
  if (model.isWorkspaceTaskRunning(nimbrel::model::WorkspaceTask::conversion)) return "Splat generation";
  return {};
}

// Runs this thread's events for a short while.
void processEventsBriefly() {
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(5), &loop, [&loop] { loop.quit(); });
  loop.exec();
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_run_all PHOTO_FOLDER [--training-steps N] [--orvane PATH] "
               "[--colmap PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::optional<fs::path> photos;
  std::int64_t trainingSteps = 1000;
  fs::path orvane = fs::path(NIMBREL_BIN_DIR) / "orvane";
  std::optional<fs::path> colmapOverride;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--training-steps" && i + 1 < argc) {
      trainingSteps = std::atoll(argv[++i]);
    } else if (argument == "--orvane" && i + 1 < argc) {
      orvane = argv[++i];
    } else if (argument == "--colmap" && i + 1 < argc) {
      colmapOverride = fs::path(argv[++i]);
    } else if (!argument.starts_with("--") && !photos) {
      photos = fs::absolute(argument);
    } else {
      return usage();
    }
  }
  if (!photos || !fs::is_directory(*photos)) return usage();

  std::string pattern = (fs::temp_directory_path() / "bench-run-all-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  const fs::path scratch = pattern;
  const fs::path documents = scratch / "Documents";
  fs::create_directories(documents);

  nimbrel::model::ModelServices services = nimbrel::model::productionModelServices();
  services.documentsFolder = [documents] { return documents; };
  services.loadRecentWorkspacesData = [] { return std::optional<std::string>(); };
  services.saveRecentWorkspacesData = [](const std::string&) {};
  services.orvaneExecutable = orvane;
  const std::optional<fs::path> colmap = colmapOverride ? colmapOverride : services.locateColmap({});
  if (!colmap) {
    std::fprintf(stderr, "No usable COLMAP found.\n");
    return 1;
  }

  int status = 0;
  {
    // The COLMAP chosen is found as the app finds its own.
    services.locateColmap = [colmap](const nimbrel::tasks::CancelToken&) { return colmap; };
    NimbrelStudioModel model(nimbrel::model::NimbrelStudioConfiguration{}, services);
    model.refreshColmapExecutableIfIdle();
    while (!model.colmapExecutablePath()) processEventsBriefly();
    if (!model.createWorkspace("Bench")) return 1;
    model.chooseInput(*photos);
    // The analysis is under way while the input's kind reads none.
    while (model.inputAnalysis().kind == nimbrel::records::InputKind::none) processEventsBriefly();
    if (!model.inputAnalysis().isSupported) {
      std::fprintf(stderr, "%s\n", model.inputAnalysis().message.c_str());
      return 1;
    }
    model.setWorkspaceSetting(&nimbrel::records::WorkspaceSettings::splatTrainingSteps,
                              trainingSteps);

    std::vector<std::pair<std::string, double>> times;
    const auto begun = Clock::now();
    nimbrel::model::ModelTestAccess{model}.runAllSteps();
    std::string current;
    auto currentSince = Clock::now();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    while (model.isWorkspaceTaskRunning(nimbrel::model::WorkspaceTask::runAll)) {
      processEventsBriefly();
      const std::string now = activeStep(model);
      if (now == current) continue;
      if (!current.empty()) times.emplace_back(current, seconds(Clock::now() - currentSince));
      current = now;
      currentSince = Clock::now();
    }
    if (!current.empty()) times.emplace_back(current, seconds(Clock::now() - currentSince));
    // A large set may call for the memory warning before training; the bench goes on as the
    // warning's Continue button does.
    if (model.isShowingMemoryWarning()) {
      std::printf("memory warning: %s\n", model.memoryWarningMessage().c_str());
      model.continueAfterMemoryWarning();
      const auto trainingBegun = Clock::now();
      while (model.isWorkspaceTaskRunning(nimbrel::model::WorkspaceTask::conversion)) processEventsBriefly();
      times.emplace_back("Splat generation", seconds(Clock::now() - trainingBegun));
    }
    const double total = seconds(Clock::now() - begun);

    std::printf("photos: %s\n", photos->c_str());
    if (model.summary()) {
      std::printf("registered images: %lld, points: %lld\n",
                  static_cast<long long>(model.summary()->registeredImageCount),
                  static_cast<long long>(model.summary()->pointCount));
    }
    std::printf("training steps: %lld\n", static_cast<long long>(model.splatTotalIterations()));
    for (const auto& [step, wall] : times) std::printf("%-20s %9.2f s\n", step.c_str(), wall);
    std::printf("%-20s %9.2f s\n", "Run All", total);
    if (model.isShowingError()) {
      std::fprintf(stderr, "Run All ended with: %s\n", model.errorMessage().c_str());
      status = 1;
    } else if (model.splatState().state != nimbrel::model::SplatWorkflowState::Case::complete) {
      std::fprintf(stderr, "Run All ended before the splats were made.\n");
      status = 1;
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
