/*
 * Exercises the conversion from its single steps up to whole runs: numbered run folders, the
 * staged dataset, the wait for exported files, the RAD scene, then complete conversions with a
 * fake trainer executable. Most whole runs are submitted to a serial queue and their outcome is
 * read from the future, so an error thrown on the queue's thread surfaces at get(). The mode under
 * test is a word written into the sparse folder before the run. The last test covers the gate that
 * filters progress reports by run id.
 */
#include "app/trainer-runner/splat_conversion_runner.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "app/tasks/cancel_token.h"
#include "app/tasks/serial_queue.h"
#include "app/trainer-runner/run_report_gate.h"
#include "app/trainer-runner/runner_test_support.h"

namespace nimbrel::trainer {
namespace {

using testing::readText;
using testing::writeText;

// Looks every 10 ms and gives up after 300 ms, about thirty looks, so a test that expects a
// missing file ends quickly. Fields not set here keep the defaults of TrainerWaits.
TrainerWaits shortWaits() {
  TrainerWaits waits;
  waits.controlPoll = std::chrono::milliseconds(10);
  waits.filePoll = std::chrono::milliseconds(10);
  waits.plySearch = std::chrono::milliseconds(300);
  waits.artifactWait = std::chrono::milliseconds(300);
  return waits;
}

TEST(RunFolders, TheLowestFreeNumberIsTaken) {
  // A gap is filled before the count goes on: with "0", "2" and "x" present the answer is "1", not
  // "3", and "x" takes no number. In the empty case not even "splats" exists, so makeRunFolder has
  // to create that parent too.
  const struct {
    std::vector<std::string> present;
    std::string expected;
  } cases[] = {{{}, "0"}, {{"0", "1"}, "2"}, {{"1"}, "0"}, {{"0", "2", "x"}, "1"}};
  for (const auto& c : cases) {
    // A new scratch folder per case keeps the numbers made by one case from counting as taken in
    // the next.
    testing::ScratchFolder scratch;
    for (const auto& name : c.present) std::filesystem::create_directories(scratch.path() / "splats" / name);
    const auto folder = makeRunFolder(scratch.path());
    EXPECT_EQ(folder, scratch.path() / "splats" / c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(sparse / "cameras.bin", "cameras");
    // A file one level down shows that the model is copied with its subfolders, not just its
    // top-level files.
    writeText(sparse / "nested" / "x.txt", "x");
    std::filesystem::create_directories(images);
    std::filesystem::create_directories(masks);
    std::filesystem::create_directories(run);
  }
  // Must stay declared before the paths below: members are initialised in declaration order, and
  // the initialisers of those paths call scratch.path().
  testing::ScratchFolder scratch;
  std::filesystem::path sparse = scratch.path() / "SFM" / "sparse" / "0";
  std::filesystem::path images = scratch.path() / "SFM" / "images";
  std::filesystem::path masks = scratch.path() / "SFM" / "masks";
  std::filesystem::path run = scratch.path() / "splats" / "0";
};

TEST_F(Staging, SparseModelIsCopiedImagesAndMasksAreLinked) {
  const auto dataset = stageOrvaneDataset(sparse, images, masks, run);
  EXPECT_EQ(dataset, run / "orvane-input");
  EXPECT_EQ(readText(dataset / "sparse" / "0" / "nested" / "x.txt"), "x");
  // Reading x.txt would also succeed through a link, so this separate check is what proves that
  // the model is a copy.
  EXPECT_FALSE(std::filesystem::is_symlink(dataset / "sparse" / "0"));
  // read_symlink returns the target stored in the link, so the link must hold the given path
  // itself and not another spelling that leads to the same folder.
  EXPECT_EQ(std::filesystem::read_symlink(dataset / "images"), images);
  EXPECT_EQ(std::filesystem::read_symlink(dataset / "masks"), masks);
}

TEST_F(Staging, WithoutMasksThereIsNoMasksEntry) {
  const auto dataset = stageOrvaneDataset(sparse, images, std::nullopt, run);
  // symlink_status does not follow links, so even a dangling "masks" link would count as present
  // here; a plain exists(path) would report it as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dataset / "masks")));
}

TEST_F(Staging, AMissingSparseFolderFailsAndLeavesAnEmptySparseFolder) {
  try {
    stageOrvaneDataset(scratch.path() / "nothing", images, std::nullopt, run);
    FAIL() << "staging succeeded";
  } catch (const SplatConversionError& error) {
    EXPECT_EQ(error.kind(), SplatConversionError::Kind::datasetStagingFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not prepare the Orvane training dataset. "));
  }
  // is_empty throws for a path that does not exist, so this also requires that "sparse" was made
  // before the copy failed. A partly made "0" inside it would fail the check.
  EXPECT_TRUE(std::filesystem::is_empty(run / "orvane-input" / "sparse"));
}

TEST(Artifacts, ALateFileIsAcceptedAMissingOneFailsWithItsKind) {
  testing::ScratchFolder scratch;
  auto waits = shortWaits();
  // The long limit keeps a slow machine from timing out the case that should succeed; the hook
  // below, not the clock, decides when the file appears.
  waits.artifactWait = testing::runBound;
  // The file appears during the first pause, after one look has found nothing.
  int pauses = 0;
  waits.pauseBetweenLooks = [&](std::chrono::nanoseconds) {
    if (++pauses == 1) writeText(scratch.path() / "model.ply", "x");
  };
  EXPECT_NO_THROW(waitForArtifact(scratch.path() / "model.ply", "PLY", waits));
  // The sequence is look, pause (which writes the file), look again and return. A second pause
  // would mean that the look after the write had missed the file.
  EXPECT_EQ(pauses, 1);
  try {
    // Takes a fresh set of waits, without the hook and with the 300 ms limit, so this failure does
    // not have to sit out runBound.
    waitForArtifact(scratch.path() / "never.ply", "PLY", shortWaits());
    FAIL() << "no error";
  } catch (const SplatConversionError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not finish splat artifact export. Missing PLY artifact at " +
                                             (scratch.path() / "never.ply").string() + ".");
  }
}

TEST(FinalScene, ARadConversionFailureNamesTheRadFile) {
  testing::ScratchFolder scratch;
  // The file has to exist, or the call would fail earlier with a missing PLY; its content is what
  // makes the conversion fail.
  writeText(scratch.path() / "model.ply", "not a ply");
  SplatConversionSummary summary;
  summary.plyFile = (scratch.path() / "model.ply").string();
  // A RAD path of blanks counts as none given: the expected message names model.rad, the default
  // beside the PLY.
  summary.radFile = "   ";
  SplatConversionControlToken token;
  try {
    finishSceneFiles(summary, token, {}, shortWaits(), 1);
    FAIL() << "no error";
  } catch (const SplatConversionError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Could not finish splat artifact export. Could not write model.rad. "))
        << error.what();
  }
}

// The PLY converted here is the one the trainer wrote: the export's words for it say so, where the
// same failure of a file a user gives names that file.
TEST(FinalScene, AFailedDecodeOfTheTrainersPLYSaysItIsTheGeneratedOne) {
  testing::ScratchFolder scratch;
  std::string ply =
      "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n";
  // The header promises one vertex of three floats and exactly 12 bytes follow, so the layout is
  // valid and only the NaN in y can be refused. The bytes are appended in host order, which agrees
  // with the header on a little-endian machine.
  const float xyz[3] = {0, std::numeric_limits<float>::quiet_NaN(), 0};
  ply.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
  writeText(scratch.path() / "model.ply", ply);
  SplatConversionSummary summary;
  summary.plyFile = (scratch.path() / "model.ply").string();
  SplatConversionControlToken token;
  try {
    finishSceneFiles(summary, token, {}, shortWaits(), 1);
    FAIL() << "no error";
  } catch (const SplatConversionError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not finish splat artifact export. Could not write model.rad. RAD export could not decode the "
              "generated PLY. PLY contains non-finite splat values.");
  }
}

// A cancel asked as the final scene is written (the app's quit, or the window's Cancel) stops the
// scene's conversion inside its stages: nothing of it is written.
TEST(FinalScene, ACancelAskedAsTheSceneIsWrittenStopsItsConversion) {
  testing::ScratchFolder scratch;
  std::string ply =
      "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n";
  const float xyz[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  ply.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
  writeText(scratch.path() / "model.ply", ply);
  SplatConversionSummary summary;
  summary.plyFile = (scratch.path() / "model.ply").string();
  SplatConversionControlToken token;
  // The sink is called with the final progress record, before the scene is converted, so the
  // request is already on the token when the conversion starts.
  const ProgressSink askCancel = [&token](const SplatConversionProgress&) { token.requestCancel(); };
  EXPECT_THROW(finishSceneFiles(summary, token, askCancel, shortWaits(), 1), tasks::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "model.rad"));
  // Not asked: the same file converts.
  SplatConversionControlToken running;
  EXPECT_NO_THROW(finishSceneFiles(summary, running, {}, shortWaits(), 1));
  EXPECT_TRUE(std::filesystem::exists(scratch.path() / "model.rad"));
}

class Conversion : public ::testing::Test {
 protected:
  SplatConversionSettings settingsFor(const std::string& mode, std::int64_t iterations = 20) {
    // Written into the sparse folder because that folder is copied into the staged dataset, so the
    // word travels with the run and needs no extra setting.
    writeText(scratch.path() / "SFM" / "sparse" / "0" / "fake-mode", mode + "\n");
    std::filesystem::create_directories(scratch.path() / "SFM" / "images");
    SplatConversionSettings settings;
    settings.sparseFolder = scratch.path() / "SFM" / "sparse" / "0";
    settings.imageFolder = scratch.path() / "SFM" / "images";
    // The space in the name puts one into the run folder's path, so these runs also cover paths
    // that need care when they are handed to another process.
    settings.outputFolder = scratch.path() / "work space";
    settings.config.totalIterations = iterations;
    settings.orvaneExecutable = FAKE_ORVANE_PATH;
    settings.waits = shortWaits();
    return settings;
  }

  testing::ScratchFolder scratch;
  // The trainer's runtime folder lands in the program's own cache folder, not in the user's.
  base::testing::FreshCacheFolder cache;
  testing::ReportRecorder recorder;
  // Declared last and therefore destroyed first, while the recorder, cache and scratch folder that
  // its jobs use still exist.
  tasks::SerialQueue queue;
};

TEST_F(Conversion, ARunMakesItsFolderTrainsAndWritesTheRadScene) {
  const SplatConversionRunner runner(settingsFor("normal"), recorder.pidHandler());
  SplatConversionControlToken token;
  // The job holds the runner and token by reference, so both must outlive it; the bounded wait
  // below also keeps get() from blocking without end on a stuck run.
  auto future = queue.submit([&] { return runner.convert(token, recorder.sink(), 3); });
  ASSERT_TRUE(testing::finishesInTime(future));
  const auto summary = future.get();
  const auto run = scratch.path() / "work space" / "splats" / "0";
  EXPECT_EQ(summary.splatFolder, run.string());
  EXPECT_EQ(summary.plyFile, (run / "model.ply").string());
  EXPECT_EQ(summary.radFile, (run / "model.rad").string());
  EXPECT_GT(std::filesystem::file_size(run / "model.rad"), 0u);
  EXPECT_EQ(readText(run / "fake-cwd"),
            (cache.path() / "NimbrelStudio" / "OrvaneRuntime" / "target").string());
  // Has to be an ASSERT: back() on an empty vector is undefined, so the test must stop here when
  // no record came.
  ASSERT_FALSE(recorder.records.empty());
  const auto& last = recorder.records.back();
  EXPECT_EQ(last.message, "Writing final scene");
  EXPECT_EQ(last.fraction, 0.995);
  // 20 is the default iteration count of settingsFor, so the last record reports the full training
  // length.
  EXPECT_EQ(last.iteration, 20);
  EXPECT_EQ(last.runId, 3u);

  // The same runner and token serve again after a run that ended normally. "0" is now taken, so
  // this run gets "1".
  auto second = queue.submit([&] { return runner.convert(token, recorder.sink(), 4); });
  ASSERT_TRUE(testing::finishesInTime(second));
  EXPECT_EQ(second.get().splatFolder, (scratch.path() / "work space" / "splats" / "1").string());
}

TEST_F(Conversion, CancelWhileTrainingWinsOverStopAndExportAndLeavesTheFolder) {
  const SplatConversionRunner runner(settingsFor("hang"), recorder.pidHandler());
  SplatConversionControlToken token;
  auto future = queue.submit([&] { return runner.convert(token, recorder.sink(), 1); });
  // Waits until the trainer has been launched, so that the two requests below arrive during
  // training and not before it.
  ASSERT_EQ(recorder.launched.get_future().wait_for(testing::runBound), std::future_status::ready);
  token.requestStopAndExport();
  // Asked second on purpose: a cancel must replace the pending stop-and-export, which the
  // request() check below confirms.
  token.requestCancel();
  ASSERT_TRUE(testing::finishesInTime(future));
  EXPECT_THROW(future.get(), tasks::CancellationError);
  EXPECT_EQ(token.request(), SplatConversionControlRequest::cancel);
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "work space" / "splats" / "0" / "orvane-input"));
}

TEST_F(Conversion, ASecondRunIsRefusedWhileOneIsInFlight) {
  const SplatConversionRunner first(settingsFor("hang"), recorder.pidHandler());
  SplatConversionControlToken firstToken;
  auto running = queue.submit([&] { return first.convert(firstToken, {}, 1); });
  ASSERT_EQ(recorder.launched.get_future().wait_for(testing::runBound), std::future_status::ready);
  const SplatConversionRunner second(settingsFor("normal"));
  SplatConversionControlToken secondToken;
  try {
    // Called on the test's own thread because the queue's thread is busy with the first run;
    // submitted there, this call would wait behind that run instead of overlapping it.
    second.convert(secondToken, {}, 2);
    // Records the failure without returning. FAIL would leave the test here and destroy first and
    // firstToken while the queued job still refers to them.
    ADD_FAILURE() << "a second run started";
  } catch (const SplatConversionError& error) {
    EXPECT_STREQ(error.what(),
                 "Could not prepare the Orvane runtime cache. Another training run is still in progress.");
  }
  // Ends the first run and then waits for it, so the job has let go of the runner and token before
  // they go out of scope.
  firstToken.requestCancel();
  ASSERT_TRUE(testing::finishesInTime(running));
  EXPECT_THROW(running.get(), tasks::CancellationError);
}

TEST_F(Conversion, AFailureWhileCancelIsAskedIsACancel) {
  const SplatConversionRunner runner(settingsFor("fail"));
  SplatConversionControlToken token;
  auto future = queue.submit([&] { return runner.convert(token, {}, 1); });
  ASSERT_TRUE(testing::finishesInTime(future));
  EXPECT_THROW(future.get(), SplatConversionError);
  // The same failure after a cancel request reads as the cancel.
  token.requestCancel();
  EXPECT_THROW(runner.convert(token, {}, 2), tasks::CancellationError);
}

TEST_F(Conversion, WithoutATrainerBesideTheAppTheRunFailsWithTheBundleText) {
  auto settings = settingsFor("normal");
  // An empty path selects the lookup beside the running executable, here the test program.
  settings.orvaneExecutable.clear();
  const SplatConversionRunner runner(settings);
  SplatConversionControlToken token;
  try {
    runner.convert(token, {}, 1);
    FAIL() << "no error";
  } catch (const SplatConversionError& error) {
    EXPECT_STREQ(error.what(), "Could not prepare the Orvane runtime cache. Orvane helper executable "
                               "was not found in the app bundle.");
  }
}

TEST(ReportGate, OnlyTheCurrentUnfinishedRunGetsThrough) {
  RunReportGate gate;
  SplatConversionProgress report;
  EXPECT_FALSE(gate.accepts(report));
  const auto first = gate.beginRun();
  report.runId = first;
  EXPECT_TRUE(gate.accepts(report));
  gate.endRun(first);
  EXPECT_FALSE(gate.accepts(report));  // late progress after "complete"
  const auto second = gate.beginRun();
  EXPECT_FALSE(gate.accepts(report));  // the earlier run's stragglers
  report.runId = second;
  EXPECT_TRUE(gate.accepts(report));
  // Ending the first run again must not close the gate on the second: endRun takes effect just for
  // the run that is current.
  gate.endRun(first);
  EXPECT_TRUE(gate.accepts(report));
}

}  // namespace
}  // namespace nimbrel::trainer
