// Each COLMAP command the runner builds, run on the installed COLMAP over a generated scene of a
// few small images (the CPU paths; a second or so per command).
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "app/base/test_support.h"

#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_log_folder.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/colmap/colmap_test_support.h"
#include "app/colmap/rig_match_pairs.h"
#include "app/colmap/test_scene.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;

// Runs the commands in pipeline order, each on what earlier ones left: features.db is copied for
// the matchers, matched.db feeds the mappers, and the model in sparse/0 feeds the undistorter and
// the converter. The runner throws when a command fails, so a call without an expectation after it
// is still a check that COLMAP accepts the arguments.
TEST(ColmapEndToEnd, EveryCommandRunsOnTheInstalledColmap) {
  testing::ScratchFolder scratch;
  const char* path = std::getenv("PATH");
  // The probe logs into a folder of its own, so the search for COLMAP's log files in the work
  // folder further down cannot be satisfied by the probe's.
  const auto colmap = locateColmapExecutable(path ? path : "", scratch.path() / "probe-glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";

  const auto sfm = scratch.path() / "SFM";
  const auto work = sfm / "colmap-work";
  fs::create_directories(work / "sparse");
  const auto log = work / "colmap.log";
  // The unnamed stream is closed at the end of the statement, so this line is on disk before a
  // command adds its output to the file.
  std::ofstream(log) << "Full COLMAP log for this export.\n";
  testing::writeSceneImages(sfm / "images", 6);

  ColmapSfMRunnerSettings settings;
  settings.outputFolder = sfm;
  settings.colmapPath = *colmap;
  std::string logText;
  // The handler writes into logText by reference, so the string is declared before the runner and
  // outlives it.
  ColmapSfMRunner runner(settings, [&](const std::string& text) { logText += text; }, {},
                         tasks::CancelToken());
  records::ColmapPipelineInput input;
  input.imageFolder = sfm / "images";
  input.imageCount = 6;
  input.useSequentialMatching = true;
  input.flatInputKind = records::ColmapFlatInputKind::images;

  const auto features = work / "features.db";
  // The one command in this test that gets an activity and a progress handler, so that way through
  // the runner is exercised too; the others pass neither.
  runner.runColmapCommand(featureExtractorArguments(features, input, settings),
                          ColmapCommandActivity{"COLMAP extracting features from 6 images", 0.1, 0.94, 180},
                          log, [](const std::string&, double) {});
  EXPECT_TRUE(fs::exists(features));

  const auto matched = work / "matched.db";
  // Matchers write into the database they are given. Each gets its own copy of features.db, or a
  // later one would find the pairs of an earlier one already there.
  fs::copy_file(features, matched);
  runner.runColmapCommand(matcherArguments(matched, input, settings), std::nullopt, log, {});
  auto exhaustive = settings;
  exhaustive.useExhaustiveMatching = true;
  const auto exhaustiveDb = work / "exhaustive.db";
  fs::copy_file(features, exhaustiveDb);
  runner.runColmapCommand(matcherArguments(exhaustiveDb, input, exhaustive), std::nullopt, log, {});

  // Listed pairs, as rig input is matched on a COLMAP without rig commands.
  const auto pairsDb = work / "pairs.db";
  fs::copy_file(features, pairsDb);
  // One pair a line, written as the two image names. The list links view-000 to view-001 and
  // view-001 to view-002, which leaves the other three images without a pair.
  std::ofstream(work / "pairs.txt") << "view-000.jpg view-001.jpg\nview-001.jpg view-002.jpg\n";
  runner.runColmapCommand(matchesImporterArguments(pairsDb, work / "pairs.txt"), std::nullopt, log, {});

  runner.runColmapCommand(mapperArguments(matched, input, work / "sparse"), std::nullopt, log, {});
  // The mapper numbers the models it writes, starting at 0. The check is an ASSERT because the
  // undistorter and the converter below read this folder.
  const auto model = work / "sparse" / "0";
  ASSERT_TRUE(fs::exists(model / "images.bin"));

  // COLMAP 4: the view-graph calibrator and the global mapper, with the lists of video frames and
  // of rig input (whose options a later 4.x release renamed).
  const auto help = probeColmapHelp(*colmap, scratch.path() / "probe-glog").value_or("");
  // On a COLMAP whose help is unreadable or does not list the command, the whole block is passed
  // over and the test goes on with the incremental model.
  if (colmapHelpListsCommand(help, "global_mapper")) {
    const auto calibrated = work / "database_global.db";
    // The calibrator gets a copy, so matched.db stays as the matcher left it for the rig run
    // below.
    fs::copy_file(matched, calibrated);
    runner.runColmapCommand(viewGraphCalibratorArguments(calibrated), std::nullopt, log, {});
    auto video = input;
    video.flatInputKind = records::ColmapFlatInputKind::videoFrames;
    fs::create_directories(work / "global");
    runner.runColmapCommand(globalMapperArguments(calibrated, video, work / "global", settings),
                            std::nullopt, log, {});
    EXPECT_TRUE(fs::exists(work / "global" / "0" / "images.bin"));
    auto rig = input;
    // No file is made at this path and no model is asked for afterwards: the run only has to get
    // through with the argument list for rig input.
    rig.rigConfigPath = work / "colmap_rig_config.json";
    fs::create_directories(work / "global-rig");
    runner.runColmapCommand(globalMapperArguments(matched, rig, work / "global-rig", settings),
                            std::nullopt, log, {});
  }
  runner.runColmapCommand(imageUndistorterArguments(input.imageFolder, model, work / "undistorted"),
                          std::nullopt, log, {});
  EXPECT_TRUE(fs::exists(work / "undistorted" / "sparse"));
  fs::create_directories(work / "text");  // the steps recreate it before converting
  runner.runColmapCommand(modelConverterArguments(model, work / "text"), std::nullopt, log, {});
  EXPECT_TRUE(fs::exists(work / "text" / "images.txt"));

  // COLMAP's own log files went to the work folder, not the shared temporary folder.
  bool glogInWork = false;
  for (const auto& entry : fs::directory_iterator(work)) {
    // rfind with position 0 is a starts-with test. The runner's own colmap.log has the same
    // beginning and is left out, or the check would hold without any log file from COLMAP.
    glogInWork |= entry.path().filename().string().rfind("colmap.", 0) == 0 &&
                  entry.path().filename() != "colmap.log";
  }
  EXPECT_TRUE(glogInWork);
  const auto text = testing::readText(log);
  EXPECT_NE(text.find("Processed file [6/6]"), std::string::npos);
  EXPECT_NE(logText.find("Processed file"), std::string::npos);

  // A failing command carries COLMAP's complaint.
  try {
    // The input folder does not exist, so the command must fail. ADD_FAILURE is reached only when
    // nothing is thrown, and an exception of another type leaves the test and fails it as well.
    runner.runColmapCommand({"model_converter", "--input_path", (work / "none").string(), "--output_path",
                             (work / "text").string(), "--output_type", "TXT"},
                            std::nullopt, log, {});
    ADD_FAILURE();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
  }
}

// Puts a space before each name, so the result can follow the colon of the error messages below
// directly.
std::string folderListing(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder)) names += " " + entry.path().filename().string();
  return names;
}

// COLMAP 4 writes a log file for every run but "colmap -h" (its help runs included) into the
// temporary folder it inherits, whatever GLOG_log_dir says; 3.8 follows GLOG_log_dir. Each installed
// COLMAP runs in a child whose TMPDIR is a fresh folder, which must stay empty.
TEST(ColmapEndToEnd, NoLogFileOfColmapStaysInTheTemporaryFolder) {
  // Counts the installations really tested, so that a machine with neither path reports a skip
  // instead of a pass that checked nothing.
  int tried = 0;
  for (const fs::path executable : {"/usr/local/bin/colmap", "/usr/bin/colmap"}) {
    SCOPED_TRACE(executable.string());
    testing::ScratchFolder scratch;
    if (!locateColmapExecutableAmong({executable}, scratch.path() / "locate-glog")) continue;
    ++tried;
    const auto temporary = scratch.path() / "tmp";
    const auto work = scratch.path() / "SFM" / "colmap-work";
    fs::create_directories(temporary);
    fs::create_directories(work);
    testing::writeSceneImages(scratch.path() / "SFM" / "images", 2);
    // Problems inside the child are thrown, not reported with EXPECT, since a failure recorded in
    // another process would not count here. An empty outcome means the function ran to its end.
    const std::string outcome = base::testing::outcomeInChild(
        [&] {
          {
            // The inner block ends the log folder object's life before the temporary folder is
            // looked at, so whatever its destructor does has happened by then.
            const ColmapProbeLogFolder logs;
            if (!probeColmapCapabilities(executable, logs.path())) throw std::runtime_error("the probe failed");
          }
          if (!fs::is_empty(temporary)) throw std::runtime_error("after the probe:" + folderListing(temporary));
          ColmapSfMRunnerSettings settings;
          settings.outputFolder = scratch.path() / "SFM";
          settings.colmapPath = executable;
          ColmapSfMRunner runner(settings, {}, {}, tasks::CancelToken());
          records::ColmapPipelineInput input;
          input.imageFolder = scratch.path() / "SFM" / "images";
          input.imageCount = 2;
          input.flatInputKind = records::ColmapFlatInputKind::images;
          runner.runColmapCommand(featureExtractorArguments(work / "features.db", input, settings), std::nullopt,
                                  work / "colmap.log", {});
          if (!fs::is_empty(temporary)) throw std::runtime_error("after a command:" + folderListing(temporary));
        },
        temporary);
    EXPECT_EQ(outcome, "");
    // An empty temporary folder alone would prove little; the database shows that the extractor
    // really ran.
    EXPECT_TRUE(fs::exists(work / "features.db"));
  }
  if (tried == 0) GTEST_SKIP() << "COLMAP is not installed";
}

}  // namespace
}  // namespace nimbrel::colmap
