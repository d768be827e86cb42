// The workspace model with the real tools: the installed COLMAP and the trainer built in this tree,
// on a generated scene (a textured ball, ground and wall seen from views 6 degrees apart). The
// steps run on real threads as in the app; the test waits, with a bound, for their results to
// reach the model as events.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/base/test_support.h"
#include "app/formats/ply_header.h"
#include "app/model/model_services.h"
#include "app/model/model_test_support.h"
#include "app/records/record_files.h"
#include "app/trainer-runner/splat_metadata.h"
#include "orvane/testing/synthetic_dataset.h"

namespace nimbrel::model {
namespace {

namespace fs = std::filesystem;
using Case = WorkspaceStepState::Case;
using Clock = std::chrono::steady_clock;
using testing::processEventsUntil;

// The scene's views as JPEG files view_00.jpg, ... in `folder`.
void writeScene(const fs::path& folder, std::uint32_t views, std::uint32_t width,
                std::uint32_t height) {
  synthetic::Options options;
  options.views = views;
  options.width = width;
  options.height = height;
  options.focal = synthetic::Options{}.focal * width / synthetic::Options{}.width;
  options.arcDegrees = 6.0 * (views - 1);
  const auto scene = synthetic::makeScene(options);
  fs::create_directories(folder);
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    auto pixels = synthetic::renderView(scene, i);
    for (std::size_t at = 0; at + 2 < pixels.size(); at += 3) std::swap(pixels[at], pixels[at + 2]);
    const cv::Mat bgr(static_cast<int>(height), static_cast<int>(width), CV_8UC3, pixels.data());
    char name[32];
    std::snprintf(name, sizeof name, "view_%02zu.jpg", i);
    cv::imwrite((folder / name).string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 95});
  }
}

std::string processCommandLine(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The app's own services, with the user's folders and settings kept in a temporary folder, the
// trainer of this build, and each COLMAP process id noted as it is reported.
struct LiveWorld {
  base::testing::TemporaryFolder temp;
  fs::path documents = temp.path() / "Documents";
  std::optional<std::string> storedRecent;
  std::mutex mutex;
  std::vector<std::int64_t> colmapProcesses;

  LiveWorld() { fs::create_directories(documents); }

  ModelServices services() {
    ModelServices s = productionModelServices();
    s.documentsFolder = [this] { return documents; };
    s.loadRecentWorkspacesData = [this] { return storedRecent; };
    s.saveRecentWorkspacesData = [this](const std::string& bytes) { storedRecent = bytes; };
    s.orvaneExecutable = fs::path(NIMBREL_BIN_DIR) / "orvane";
    s.makeColmapRunner = [this, make = s.makeColmapRunner](
                             colmap::ColmapSfMRunnerSettings settings, tasks::LogHandler log,
                             tasks::ProcessIdentifierHandler report, tasks::CancelToken cancel) {
      auto noting = [this, report](std::optional<std::int64_t> pid) {
        if (pid) {
          std::lock_guard lock(mutex);
          colmapProcesses.push_back(*pid);
        }
        if (report) report(pid);
      };
      return make(std::move(settings), std::move(log), noting, std::move(cancel));
    };
    return s;
  }

  std::optional<std::int64_t> firstColmapProcess() {
    std::lock_guard lock(mutex);
    if (colmapProcesses.empty()) return std::nullopt;
    return colmapProcesses.front();
  }
};

class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    colmapExecutable = world.services().locateColmap({});
    if (!colmapExecutable) GTEST_SKIP() << "COLMAP is not installed";
    model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, world.services());
  }

  // A workspace whose input is a folder of the scene's views, analysed and ready.
  void openWorkspaceOnScene(std::uint32_t views, std::uint32_t width, std::uint32_t height) {
    const fs::path photos = world.temp.path() / "photos";
    writeScene(photos, views, width, height);
    ASSERT_TRUE(model->createWorkspace("Garden"));
    ModelTestAccess{*model}.setColmapExecutablePath(*colmapExecutable);
    model->chooseInput(photos);
    // The analysis comes back, then the read of the workspace's records it asks for.
    ASSERT_TRUE(processEventsUntil(
        [&] { return model->inputAnalysis().isSupported && !model->state().isReadingWorkspace; },
        std::chrono::seconds(30)))
        << model->inputAnalysis().message;
  }

  LiveWorld world;
  std::optional<fs::path> colmapExecutable;
  std::unique_ptr<NimbrelStudioModel> model;
};

// The app's look for COLMAP and its capability probe, as the app wires them, in a child whose
// TMPDIR is a fresh folder: COLMAP's log files of those help runs stay nowhere.
TEST(ColmapProbesOfTheApp, LeaveNothingInTheTemporaryFolder) {
  const base::testing::TemporaryFolder scratch;
  const fs::path temporary = scratch.path() / "tmp";
  fs::create_directories(temporary);
  const std::string outcome = base::testing::outcomeInChild(
      [&] {
        const ModelServices services = productionModelServices();
        const tasks::CancelToken never;
        const auto colmap = services.locateColmap(never);
        if (!colmap) return;
        if (!services.probeColmapCapabilities(*colmap, never)) throw std::runtime_error("the probe failed");
        std::string left;
        for (const auto& entry : fs::directory_iterator(temporary)) left += " " + entry.path().filename().string();
        if (!left.empty()) throw std::runtime_error("left in the temporary folder:" + left);
      },
      temporary);
  EXPECT_EQ(outcome, "");
}

TEST_F(RealTools, CancellingARunningColmapEndsItAndShowsCancelledWithoutAnAlert) {
  // Views large enough that feature extraction runs for a few seconds; an image folder needs 25.
  openWorkspaceOnScene(25, 640, 480);
  model->startExtraction();
  ASSERT_TRUE(processEventsUntil([&] { return !model->isWorkspaceTaskRunning(WorkspaceTask::extraction); }, std::chrono::seconds(60)));
  ASSERT_EQ(model->extractionState().state, Case::valid) << model->errorMessage();

  model->runSfM();
  ASSERT_TRUE(processEventsUntil(
      [&] {
        return world.firstColmapProcess() && model->isMemoryMonitorRunning(MemoryMonitor::sfm);
      },
      std::chrono::seconds(60)));
  const std::int64_t pid = *world.firstColmapProcess();
  ASSERT_NE(processCommandLine(pid).find("feature_extractor"), std::string::npos)
      << "the reported process runs COLMAP's feature extraction";
  EXPECT_TRUE(model->hasRunningChildProcesses());

  model->cancelAllTasks();
  ASSERT_TRUE(model->waitForChildProcesses(Clock::now() + std::chrono::seconds(60)));

  EXPECT_FALSE(model->hasRunningChildProcesses());
  EXPECT_FALSE(model->isWorkspaceTaskRunning(WorkspaceTask::sfm));
  EXPECT_EQ(model->sfmStepStatusMessages().at(SfMStepKind::features), "Cancelled");
  EXPECT_EQ(model->statusMessage(), "Cancelled");
  EXPECT_EQ(model->sfmStepStates().at(SfMStepKind::features).state, Case::missing);
  EXPECT_FALSE(model->isShowingError()) << model->errorMessage();
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));
  // The process was reaped, not left running or as a zombie.
  const int signalled = ::kill(static_cast<pid_t>(pid), 0);
  const int error = errno;
  EXPECT_EQ(signalled, -1);
  EXPECT_EQ(error, ESRCH);
  // No record claims a feature step that never finished.
  EXPECT_FALSE(fs::exists(*model->outputFolder() / records::sfmFolderName /
                          records::sfmFeatureMetadataFileName));
}

// The PLY's header is accepted and its body holds every vertex the header declares, with finite
// positions; `vertices` receives their count.
void expectReadablePly(const fs::path& file, std::int64_t& vertices) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const PLYHeaderInfo header = parsePLYHeader(bytes);
  EXPECT_FALSE(header.isCompressed);
  vertices = header.vertexCount;
  ASSERT_GT(header.vertexCount, 0);
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()),
            header.bodyOffset + header.vertexCount * header.vertexStride);
  for (const char* name : {"x", "y", "z", "opacity", "f_dc_0", "scale_0", "rot_0"}) {
    EXPECT_TRUE(header.propertyOffsets.contains(name)) << name;
  }
  for (std::int64_t vertex = 0; vertex < header.vertexCount; ++vertex) {
    for (const char* axis : {"x", "y", "z"}) {
      float value = 0;
      std::memcpy(&value,
                  bytes.data() + header.bodyOffset + vertex * header.vertexStride +
                      header.propertyOffsets.at(axis),
                  sizeof value);
      ASSERT_TRUE(std::isfinite(value)) << "vertex " << vertex << " " << axis;
    }
  }
}

TEST_F(RealTools, RunAllPreparesReconstructsAndTrainsWithTheRealTools) {
  constexpr std::uint32_t views = 25;  // the fewest an image folder may hold
  openWorkspaceOnScene(views, 320, 240);
  // The fewest training steps the model allows; far more than the test needs, so it stops the
  // training early, as the window's "stop and export" does.
  model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  model->requestRunAllSteps();
  ASSERT_FALSE(model->isShowingMemoryWarning()) << model->memoryWarningMessage();
  ASSERT_TRUE(model->isWorkspaceTaskRunning(WorkspaceTask::runAll));
  constexpr std::int64_t trainedSteps = 20;
  ASSERT_TRUE(processEventsUntil(
      [&] { return !model->isWorkspaceTaskRunning(WorkspaceTask::runAll) || model->splatCurrentIteration() >= trainedSteps; },
      std::chrono::minutes(3)));
  ASSERT_TRUE(model->isWorkspaceTaskRunning(WorkspaceTask::conversion)) << model->errorMessage();
  model->stopAndExportSplats();
  ASSERT_TRUE(processEventsUntil([&] { return !model->isWorkspaceTaskRunning(WorkspaceTask::runAll); }, std::chrono::minutes(2)));

  EXPECT_FALSE(model->isShowingError()) << model->errorMessage();
  EXPECT_FALSE(model->hasRunningChildProcesses());
  EXPECT_FALSE(model->isHoldingSleepPrevention());
  EXPECT_EQ(model->extractionState().state, Case::valid);
  EXPECT_EQ(model->sfmState().state, Case::valid);
  for (SfMStepKind step : records::allSfMStepKinds) {
    EXPECT_EQ(model->sfmStepStates().at(step).state, Case::valid);
  }
  EXPECT_EQ(model->splatState().state, SplatWorkflowState::Case::complete);
  ASSERT_TRUE(model->summary());
  EXPECT_GE(model->summary()->registeredImageCount, static_cast<std::int64_t>(views) - 2);
  EXPECT_GT(model->summary()->pointCount, 100);

  // The records on disk.
  const fs::path workspace = *model->outputFolder();
  EXPECT_TRUE(fs::exists(workspace / records::extractedFolderName /
                         records::extractionMetadataFileName));
  for (const char* name : {records::sfmFeatureMetadataFileName,
                           records::sfmMatchingMetadataFileName, records::sfmMetadataFileName}) {
    EXPECT_TRUE(fs::exists(workspace / records::sfmFolderName / name)) << name;
  }
  ASSERT_TRUE(model->splatFile());
  const fs::path ply = *model->splatFile();
  std::int64_t vertices = 0;
  expectReadablePly(ply, vertices);
  ASSERT_TRUE(model->splatSummary());
  EXPECT_EQ(model->splatSummary()->outputSplatCount, vertices);
  EXPECT_GE(model->splatSummary()->iterationsCompleted, trainedSteps);
  EXPECT_LT(model->splatSummary()->iterationsCompleted, 1000) << "the training stopped early";
  std::ifstream recordFile(ply.parent_path() / trainer::splatMetadataFileName);
  ASSERT_TRUE(recordFile) << "the run's record lies beside its PLY";
  const trainer::SplatMetadata record =
      trainer::splatMetadataFromJson(nlohmann::json::parse(recordFile));
  EXPECT_EQ(record.trainingSteps, 1000);
  ASSERT_TRUE(model->sfmMetadata());
  EXPECT_EQ(record.sfmFingerprint, model->sfmMetadata()->fingerprint());

  // The operation log: COLMAP's own output and the model's line for each step, kept to the last
  // 260 lines (the first steps' lines have been trimmed away by the mapper's output).
  const std::string log = model->operationLog();
  const auto sparse = log.find("COLMAP sparse model completed.");
  ASSERT_NE(sparse, std::string::npos) << log;
  // The incremental mapper (3.8, or 4.x's fallback) registers images one by one; 4.x's global
  // mapper positions them all at once.
  EXPECT_TRUE(log.rfind("Registering image", sparse) != std::string::npos ||
              log.rfind("Running global positioning", sparse) != std::string::npos)
      << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 260);

  // A new model opening the workspace finds every step done from the records alone (once the
  // first model's record, written on its worker, is on disk).
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  auto reopened = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, world.services());
  ModelTestAccess{*reopened}.setColmapExecutablePath(*colmapExecutable);
  ASSERT_TRUE(reopened->openWorkspace(workspace));
  ASSERT_TRUE(processEventsUntil([&] { return reopened->inputAnalysis().isSupported; },
                                 std::chrono::seconds(30)));
  ModelTestAccess{*reopened}.refreshWorkspaceState();
  // The records are read on their own thread; the states come with the read.
  EXPECT_TRUE(processEventsUntil(
      [&] {
        return !reopened->state().isReadingWorkspace &&
               reopened->splatState().state == SplatWorkflowState::Case::complete;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(reopened->extractionState().state, Case::valid);
  EXPECT_EQ(reopened->sfmState().state, Case::valid);
  EXPECT_EQ(reopened->splatState().state, SplatWorkflowState::Case::complete);
  EXPECT_EQ(reopened->splatFile(), model->splatFile());
}

}  // namespace
}  // namespace nimbrel::model
