// Whole conversions with the built trainer on the synthetic scene (PoCL without a GPU): the phases
// of a short run, its PLY and the RAD scene read back, and stop-and-export and cancel as the
// trainer's control file promises them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <vector>

#include "app/rad/rad_reader.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/serial_queue.h"
#include "app/trainer-runner/runner_test_support.h"
#include "app/trainer-runner/splat_conversion_runner.h"
#include "orvane/testing/synthetic_dataset.h"

namespace nimbrel::trainer {
namespace {

using Phase = SplatConversionPhase;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the text header only: the loop ends at "end_header", so the binary body is not searched
// for lines. The prefix is 15 characters long, so "element vertex 812" gives 812. A file that
// cannot be opened, or has no such line, gives -1, which the tests' check for more than 0 splats
// turns into a failure.
std::int64_t plyVertexCount(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line) && line != "end_header";) {
    if (line.starts_with("element vertex ")) return std::stoll(line.substr(15));
  }
  return -1;
}

class RealTrainer : public ::testing::Test {
 protected:
  void SetUp() override {
    synthetic::Options options;
    options.width = 96;
    options.height = 72;
    // The focal length shrinks or grows by the same ratio as the width, so the small images keep
    // the horizontal field of view of the default ones.
    options.focal = synthetic::Options{}.focal * 96 / synthetic::Options{}.width;
    options.views = 8;
    synthetic::writeColmapBinary(synthetic::makeScene(options), scratch.path() / "SFM");
  }

  SplatConversionSettings settings(std::int64_t iterations) const {
    SplatConversionSettings s;
    s.sparseFolder = scratch.path() / "SFM" / "sparse" / "0";
    s.imageFolder = scratch.path() / "SFM" / "images";
    // The space in the folder name runs through every path below it, so a trainer argument split
    // at spaces would break these runs.
    s.outputFolder = scratch.path() / "work space";
    s.orvaneExecutable = std::filesystem::path(NIMBREL_BIN_DIR) / "orvane";
    s.config.totalIterations = iterations;
    return s;
  }

  // Starts a conversion; `onProgress` sees every record on the run's thread.
  std::future<SplatConversionSummary> start(std::int64_t iterations,
                                            std::function<void(const SplatConversionProgress&)> onProgress) {
    // Kept in the fixture rather than in the task, so the runner outlives the call that only
    // queues the work.
    runner = std::make_unique<SplatConversionRunner>(settings(iterations));
    // `onProgress` is copied because the parameter is gone once this function returns. What a
    // test's callback refers to must live until the future is ready.
    return queue.submit([this, onProgress] {
      const auto record = recorder.sink();
      return runner->convert(token, [&](const SplatConversionProgress& p) {
        record(p);
        if (onProgress) onProgress(p);
      }, 1);
    });
  }

  testing::ScratchFolder scratch;
  SplatConversionControlToken token;
  std::unique_ptr<SplatConversionRunner> runner;
  testing::ReportRecorder recorder;
  // Declared last and so destroyed first, while the token, runner and recorder that its task uses
  // still exist.
  tasks::SerialQueue queue;
};

TEST_F(RealTrainer, AShortRunGoesFromLoadingToCompleteAndItsRadReadsBack) {
  auto future = start(50, {});
  ASSERT_TRUE(testing::finishesInTime(future));
  const auto summary = future.get();
  const auto run = scratch.path() / "work space" / "splats" / "0";
  // A supervised trainer run ends with `complete`. The second `exporting` comes after it, from the
  // conversion's own work on the trainer's result.
  EXPECT_EQ(recorder.phases(), (std::vector<Phase>{Phase::loading, Phase::initializing, Phase::training,
                                          Phase::exporting, Phase::complete, Phase::exporting}));
  EXPECT_EQ(summary.plyFile, (run / "model.ply").string());
  EXPECT_EQ(summary.radFile, (run / "model.rad").string());
  EXPECT_EQ(summary.iterationsCompleted, 50);
  EXPECT_GT(summary.inputPointCount, 0);
  EXPECT_GT(summary.finalLoss, 0);
  const auto splats = plyVertexCount(run / "model.ply");
  EXPECT_EQ(summary.outputSplatCount, splats);
  const auto rad = fileBytes(run / "model.rad");
  // The scene holds every trained splat, plus the coarser levels its LOD tree adds.
  const auto scene = decodeRADContainer(rad, std::numeric_limits<std::int64_t>::max(), false);
  EXPECT_GT(splats, 0);
  EXPECT_GE(static_cast<std::int64_t>(scene.splats.size()), splats);
}

TEST_F(RealTrainer, StopAndExportEndsEarlyWithAScene) {
  auto future = start(100000, [this](const SplatConversionProgress& p) {
    // Asked on the run's own thread, and asked again by each later record; repeating the same
    // request changes nothing.
    if (p.iteration >= 5) token.requestStopAndExport();
  });
  ASSERT_TRUE(testing::finishesInTime(future));
  const auto summary = future.get();
  // Fewer iterations than the 100000 configured shows that the request, and not the end of
  // training, finished the run.
  EXPECT_LT(summary.iterationsCompleted, 100000);
  EXPECT_TRUE(std::filesystem::exists(*summary.radFile));
  EXPECT_EQ(token.request(), SplatConversionControlRequest::stopAndExport);
}

TEST_F(RealTrainer, CancelEndsTheRunWithoutAnExport) {
  std::chrono::steady_clock::time_point asked;
  auto future = start(100000, [&](const SplatConversionProgress& p) {
    // Records can still arrive after the cancel. The second condition keeps `asked` at the first
    // request, so the measured time does not shrink.
    if (p.iteration >= 5 && token.request() != SplatConversionControlRequest::cancel) {
      asked = std::chrono::steady_clock::now();
      token.requestCancel();
    }
  });
  ASSERT_TRUE(testing::finishesInTime(future));
  // The exception thrown on the queue's thread is carried by the future and thrown again here.
  // Waiting on the future also makes the write to `asked` visible to this thread.
  EXPECT_THROW(future.get(), tasks::CancellationError);
  const auto ended = std::chrono::steady_clock::now();
  const auto run = scratch.path() / "work space" / "splats" / "0";
  EXPECT_FALSE(std::filesystem::exists(run / "model.ply"));
  // The control loop writes the word before it terminates the trainer and writes nothing after it,
  // so the file still says "cancel" once the run is over.
  EXPECT_EQ(testing::readText(run / controlFileName), "cancel");
  // A figure for the closing note, not a goal checked here.
  RecordProperty("cancel_to_exit_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()));
}

}  // namespace
}  // namespace nimbrel::trainer
