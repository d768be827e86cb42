// The three structure-from-motion steps against the fake colmap: what each leaves on disk, the
// records and summary they return, their progress and the commands they run on COLMAP 4.x and 3.8.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/colmap/colmap_feature_extraction.h"
#include "app/colmap/colmap_feature_matching.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_sparse_model.h"
#include "app/colmap/fake_colmap.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::FakeColmap;
using testing::readText;
using testing::ScratchFolder;

// The parent folders are made first because imwrite does not create them. The file extension picks
// the format, so the same call writes the JPEG photos and the PNG masks.
void writeImage(const fs::path& file, int size = 16) {
  fs::create_directories(file.parent_path());
  cv::imwrite(file.string(), cv::Mat(size, size, CV_8UC3, cv::Scalar(90, 120, 150)));
}

// The scratch folder is declared first because the fake and both paths are initialised from it. It
// is therefore destroyed last. The callbacks made here capture this, so a harness has to outlive
// its runners and handlers.
struct StepHarness {
  ScratchFolder scratch;
  FakeColmap fake{scratch};
  tasks::CancelToken token;
  // Guards windowLog and progress, which the two callbacks append to.
  std::mutex mutex;
  std::string windowLog;
  std::vector<std::pair<std::string, double>> progress;
  fs::path sfm = scratch.path() / "SFM";
  fs::path extracted = scratch.path() / "Extracted";
  ColmapSfMRunnerSettings settings;
  // Picks the fixture catalog, and with it the commands and option names the steps use. It is read
  // in runner(), so a test sets it before the first step.
  std::string version = "4";

  StepHarness() {
    fs::create_directories(sfm);
    settings.outputFolder = sfm;
    settings.colmapPath = fake.executable();
    settings.inputPath = scratch.path() / "photos";
  }

  // Builds a new runner from the settings and version as they stand at the call. A test can thus
  // change a setting between two steps, as the flat input test does with exhaustive matching
  // before the sparse model.
  std::unique_ptr<ColmapSfMRunner> runner() {
    return std::make_unique<ColmapSfMRunner>(
        settings,
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          windowLog += text;
        },
        nullptr, token, testing::fixtureCatalog(version));
  }
  tasks::ProgressHandler handler() {
    return [this](const std::string& text, double value) {
      std::lock_guard lock(mutex);
      progress.emplace_back(text, value);
    };
  }
  // Hands over the reports and leaves the list empty, so each check sees just what was reported
  // since the last take. Call it once per step and keep the result if several checks need it.
  std::vector<std::pair<std::string, double>> takeProgress() {
    std::lock_guard lock(mutex);
    return std::exchange(progress, {});
  }

  // Writes the files as well as describing them: three photos and two masks in Extracted, outside
  // the output folder, so that staging into SFM can be seen on disk.
  records::PreparedInput flatInput() {
    records::PreparedInput prepared;
    prepared.originalInputPath = settings.inputPath;
    prepared.imageFolder = extracted / "images";
    prepared.maskFolder = extracted / "masks";
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) writeImage(extracted / "images" / name);
    // A mask is named after the whole image name plus .png. c.jpg gets none, so extraction counts
    // 2 masks, while the sparse model ends with 3, one of them all white.
    for (const char* name : {"a.jpg.png", "b.jpg.png"}) writeImage(extracted / "masks" / name);
    prepared.copiedImageCount = 3;
    prepared.warnings = {"prepared warning"};
    return prepared;
  }

  // Two frames seen in two views give four images, which is why extractedFrameCount is 4. Each has
  // a manifest record with its view, angles and frame.
  records::PreparedInput rigInput() {
    records::PreparedInput prepared;
    prepared.originalInputPath = settings.inputPath;
    prepared.imageFolder = extracted / "sfm-images";
    prepared.videoInputMode = records::VideoInputMode::spherical360;
    prepared.extractedFrameCount = 4;
    prepared.sourceVideoCount = 1;
    records::SphericalVideoManifest manifest;
    manifest.views = {{"front", 0, 0}, {"right", 90, 0}};
    std::int64_t id = 1;
    for (std::int64_t frame = 1; frame <= 2; ++frame) {
      // Views run inside frames, so the ids follow the frames: frame 1 has front 1 and right 2,
      // frame 2 has front 3 and right 4.
      for (const auto& view : manifest.views) {
        records::PreparedSampleRecord record;
        record.sampleID = id++;
        // The view and the frame share one flat name here, such as right__frame-000002.jpg.
        // Staging later splits it into right/frame-000002.jpg. The fixed zeros give six digits for
        // one-digit frame numbers.
        record.imagePath = prepared.imageFolder /
                          (view.label + "__frame-00000" + std::to_string(frame) + ".jpg");
        writeImage(record.imagePath);
        record.imageSize = {16, 16};
        record.frameIndex = frame;
        record.viewLabel = view.label;
        record.yaw = view.yaw;
        record.pitch = view.pitch;
        record.isSpherical = true;
        manifest.records.push_back(record);
      }
    }
    // The assignment copies the manifest, so it has to come after the loops have filled the
    // records.
    prepared.sphericalManifest = manifest;
    return prepared;
  }
};

// The value is compared exactly, without a tolerance, so a test must give the very number or
// constant that the step reports.
bool contains(const std::vector<std::pair<std::string, double>>& reports, const std::string& text,
              double value) {
  return std::find(reports.begin(), reports.end(), std::pair(text, value)) != reports.end();
}

// Follows one set of photos through all three steps. Each step receives the record the one before
// returned, and the settings are shared through the harness.
TEST(ColmapSteps, FlatInputThroughFeaturesMatchingAndTheSparseModel) {
  StepHarness h;
  h.settings.preparedInputOverride = h.flatInput();
  h.settings.useGlobalMapping = true;
  h.settings.maskInSfMEnabled = true;
  h.settings.useHighFeatureSensitivity = true;
  // A folder holds the first name and, on the next line, a plain file holds colmap-work-1. The
  // step must pass over both and take colmap-work-2.
  fs::create_directories(h.sfm / "colmap-work");
  std::ofstream(h.sfm / "colmap-work-1") << "a plain file takes the name too";

  // Features.
  const auto features =
      runColmapFeatureExtraction(*h.runner(), "fp-extract", records::SfMBackend::colmap, h.handler());
  const auto work = h.sfm / "colmap-work-2";
  EXPECT_EQ(features.workFolder, work.string());
  EXPECT_EQ(features.databasePath, (work / "features.db").string());
  EXPECT_EQ(features.mapperOutputRoot, (work / "sparse").string());
  EXPECT_EQ(features.colmapLogPath, (work / "colmap.log").string());
  // The record names the staged copies under SFM, not the folders of the prepared input.
  EXPECT_EQ(features.imageFolder, (h.sfm / "images").string());
  EXPECT_EQ(features.maskFolder, (h.sfm / "masks").string());
  EXPECT_TRUE(fs::exists(h.sfm / "images" / "c.jpg"));
  EXPECT_EQ(features.rigConfigPath, std::nullopt);
  EXPECT_EQ(features.featureConfigurationVersion, 2);
  EXPECT_EQ(features.extractionFingerprint, "fp-extract");
  EXPECT_EQ(features.backend, "colmap");
  EXPECT_EQ(features.originalInputPath, h.settings.inputPath.string());
  EXPECT_EQ(features.imageCount, 3);
  EXPECT_EQ(features.maskCount, 2);
  EXPECT_TRUE(features.useSequentialMatching);
  EXPECT_FALSE(features.useSingleCamera);
  EXPECT_EQ(features.copiedImageCount, 3);
  EXPECT_EQ(features.videoInputMode, "auto");
  EXPECT_EQ(features.maskInSfMEnabled, true);
  EXPECT_EQ(features.sphericalColmapMaxEnabled, false);
  EXPECT_EQ(features.highFeatureSensitivityEnabled, false);  // photos, not video frames
  EXPECT_EQ(features.preparedWarnings, std::vector<std::string>{"prepared warning"});
  EXPECT_TRUE(fs::is_directory(work / "sparse"));
  // rfind with position 0 finds the text only at the very start, so a result of 0 means the log
  // begins with the heading followed by the first command line.
  EXPECT_EQ(readText(work / "colmap.log").rfind("Full COLMAP log for this export.\n\n$ ", 0), 0u);
  EXPECT_NE(h.windowLog.find("Full COLMAP log: " + (work / "colmap.log").string() + "\n"),
            std::string::npos);
  // The whole list is compared, so an extra, missing or reordered report fails here.
  EXPECT_EQ(h.takeProgress(), (std::vector<std::pair<std::string, double>>{
                                  {"COLMAP extracting features from 3 images", 0.1},
                                  {"Feature extraction complete", 1.0}}));
  EXPECT_NE(h.fake.calls().at(0).find("--ImageReader.mask_path " + (h.sfm / "masks").string()),
            std::string::npos);

  // Matching: a fresh copy replaces an old matched.db, and the write-ahead log a killed matcher
  // left beside it goes too (SQLite would read its pages over the copy); the features database
  // stays as it was.
  std::ofstream(work / "matched.db") << "old matches\n";
  // The temporary stream closes at the end of its statement, so the file is complete on disk
  // before matching starts.
  std::ofstream(work / "matched.db-wal") << "old matcher's pages\n";
  auto matchingRunner = h.runner();
  const auto matching = runColmapFeatureMatching(*matchingRunner, features, h.handler());
  // The fake keeps text where COLMAP keeps a database, and its matcher adds its own name. The
  // features line followed by the matcher's line shows that the copy was matched, and that neither
  // the original was touched nor the old matches kept.
  EXPECT_EQ(readText(work / "features.db"), "features\n");
  EXPECT_EQ(readText(work / "matched.db"), "features\nsequential_matcher\n");
  EXPECT_FALSE(fs::exists(work / "matched.db-wal"));
  EXPECT_EQ(matching.databasePath, (work / "matched.db").string());
  EXPECT_EQ(matching.matchingConfigurationVersion, 3);
  // The matching record carries the complete features record, as the sparse step is given nothing
  // else from the earlier steps.
  EXPECT_EQ(matching.features, features);
  EXPECT_EQ(matching.featureRestoreFingerprint, features.fingerprint());
  EXPECT_FALSE(matching.exhaustiveMatchingEnabled);
  EXPECT_EQ(matching.sphericalSequentialMatchingOverlap, 4);
  EXPECT_EQ(h.takeProgress(), (std::vector<std::pair<std::string, double>>{
                                  {"Preparing matched database", 0.05},
                                  {"COLMAP matching 3 images", 0.1},
                                  {"Feature matching complete", 1.0}}));

  // Sparse model, with the exhaustive setting changed after matching: the summary keeps what
  // matching used.
  h.fake.registered({"a.jpg", "b.jpg", "c.jpg"});
  h.settings.useExhaustiveMatching = true;
  const auto summary = runColmapSparseModel(*h.runner(), matching, h.handler());
  EXPECT_FALSE(summary.exhaustiveMatchingEnabled);
  EXPECT_TRUE(summary.globalMappingEnabled);
  EXPECT_EQ(summary.sparseFolder, (h.sfm / "sparse" / "0").string());
  // With flat photos the summary points to the undistorted images and masks in the work folder,
  // not to the staged ones.
  EXPECT_EQ(summary.imageFolder, (work / "undistorted" / "images").string());
  EXPECT_EQ(summary.maskFolder, (work / "undistorted-masks" / "images").string());
  // Two undistorted source masks and one white mask for c.jpg make 3, one for each registered
  // image.
  EXPECT_EQ(summary.maskCount, 3);
  EXPECT_EQ(summary.registeredImageCount, 3);
  EXPECT_EQ(summary.cameraCount, 1);
  EXPECT_EQ(summary.pinholeCameraCount, 1);
  EXPECT_EQ(summary.pointCount, 42);
  EXPECT_EQ(summary.inputPath, h.settings.inputPath.string());
  EXPECT_EQ(summary.copiedImageCount, 3);
  // The order is checked too: warnings from preparing come first, then the mapper's, then the one
  // about masks.
  EXPECT_EQ(summary.warnings,
            (std::vector<std::string>{
                "prepared warning", "COLMAP global mapper completed successfully.",
                "1 registered images did not have source masks, so all-white undistorted masks were "
                "used for those Orvane views."}));
  EXPECT_TRUE(fs::exists(work / "undistorted-masks" / "images" / "c.jpg.png"));
  // Masks are undistorted through a copy of the model whose image names are the mask names. The
  // leading space and the newline pin the name to the end of its line.
  EXPECT_NE(readText(work / "mask-undistort-model" / "images.txt").find(" b.jpg.png\n"),
            std::string::npos);
  // The summary stored beside the model must read back equal to the returned one, so a field left
  // out of the JSON in either direction shows up here if it has a non-default value.
  EXPECT_EQ(records::exportSummaryFromJson(records::readRecordFile(
                h.sfm / "sparse" / "0" / records::exportSummaryFileName)),
            summary);
  // Taken once and kept, because a second take would return an empty list.
  const auto reports = h.takeProgress();
  EXPECT_TRUE(contains(reports, "COLMAP undistorting images for splat training", mappingEnd));
  EXPECT_TRUE(contains(reports, "COLMAP undistorting masks for splat training", 0.94));
  EXPECT_TRUE(contains(reports, "Writing COLMAP sparse text", 0.97));
  EXPECT_EQ(reports.back(), (std::pair<std::string, double>("Export complete", 1.0)));

  // A second export goes to the next number.
  const auto again = runColmapSparseModel(*h.runner(), matching, {});
  // The earlier export in sparse/0 is not reused: the same matching record exported again gets its
  // own folder.
  EXPECT_EQ(again.sparseFolder, (h.sfm / "sparse" / "1").string());
}

// The undistorter gives an observation it cannot undistort a NaN position, which COLMAP's text
// reader stops at: the exported model leaves such observations out and its tracks follow.
TEST(ColmapSteps, TheExportedModelHoldsNoObservationWithoutPosition) {
  StepHarness h;
  auto input = h.flatInput();
  input.maskFolder.reset();
  h.settings.preparedInputOverride = input;
  const auto features = runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::colmap, {});
  const auto matching = runColmapFeatureMatching(*h.runner(), features, {});
  h.fake.registered({"a.jpg", "b.jpg"});
  // Each observation is x, y and a point id. Numbered from 0, the one without a position is number
  // 1, and it belongs to point 8.
  h.fake.set("observations", "1.5 2.5 7 nan nan 8 3.5 4.5 9");
  // After the error value 0.5 a point lists pairs of image id and observation number. With
  // observation 1 dropped from both images, point 8 has no track left and goes, while point 9
  // moves from 2 to 1: "1 2 2 2" becomes "1 1 2 1". Points 7 and 9 remain, hence the count of 2.
  h.fake.set("points", "7 0 0 0 1 2 3 0.5 1 0 2 0\n8 0 0 0 1 2 3 0.5 1 1 2 1\n9 0 0 0 1 2 3 0.5 1 2 2 2\n");

  const auto summary = runColmapSparseModel(*h.runner(), matching, {});
  const fs::path exported = summary.sparseFolder;
  EXPECT_EQ(readText(exported / "images.txt").find("nan"), std::string::npos);
  // The newlines at both ends make this match a whole line, so nothing else may stand beside the
  // two kept observations.
  EXPECT_NE(readText(exported / "images.txt").find("\n1.5 2.5 7 3.5 4.5 9\n"), std::string::npos);
  EXPECT_NE(readText(exported / "points3D.txt").find("\n9 0 0 0 1 2 3 0.5 1 1 2 1\n"), std::string::npos);
  EXPECT_EQ(summary.registeredImageCount, 2);
  EXPECT_EQ(summary.pointCount, 2);
}

// The summary says which mapper made the model, and why the global one did not.
TEST(MappingWarning, NamesTheMapperThatMadeTheModel) {
  // Builds a run result by hand, so the wording can be tested without running a mapper. The stats
  // are given just for a global model that was too sparse to keep.
  const auto result = [](ColmapMappingMode mode, bool fell, bool unavailable, bool disabled,
                         std::optional<ColmapBinarySparseStats> sparse = std::nullopt) {
    ColmapMappingRunResult r;
    r.mode = mode;
    r.fellBackFromGlobal = fell;
    r.usedIncrementalBecauseGlobalUnavailable = unavailable;
    r.usedIncrementalBecauseGlobalDisabled = disabled;
    r.sparseGlobalModel = sparse;
    return r;
  };
  using M = ColmapMappingMode;
  // A fallback without stats reads as a failure; with stats the text gives the images and points,
  // so {1, 42, 7} yields 42 images and 7 points. An incremental run with no flag set has nothing
  // to explain and gives no warning.
  const std::pair<ColmapMappingRunResult, std::optional<std::string>> cases[] = {
      {result(M::global, false, false, false), "COLMAP global mapper completed successfully."},
      {result(M::incremental, true, false, false),
       "COLMAP global mapper failed, so Nimbrel Studio retried with the incremental mapper."},
      {result(M::incremental, true, false, false, ColmapBinarySparseStats{1, 42, 0}),
       "COLMAP's global mapper registered 42 images but made no 3D points, so Nimbrel Studio made "
       "the model with the incremental mapper."},
      {result(M::incremental, true, false, false, ColmapBinarySparseStats{1, 42, 7}),
       "COLMAP's global mapper registered 42 images but made only 7 3D points, so Nimbrel Studio "
       "made the model with the incremental mapper."},
      {result(M::incremental, false, true, false),
       "COLMAP global_mapper was not available, so Nimbrel Studio used the incremental mapper."},
      {result(M::incremental, false, false, true),
       "COLMAP global mapping was disabled, so Nimbrel Studio used the incremental mapper."},
      {result(M::incremental, false, false, false), std::nullopt},
  };
  for (const auto& [mapping, warning] : cases) {
    EXPECT_EQ(mappingWarning(mapping), warning);
    // Only a fallback's warning is the summary's fallback.
    EXPECT_EQ(mappingFallbackNote(mapping),
              mapping.fellBackFromGlobal ? warning : std::optional<std::string>());
  }
}

// Runs the same rig through both versions. Version 4 has a rig command, while 3.8 gets its matches
// from a written list of image pairs.
TEST(ColmapSteps, RigInputOnColmap4AndOn38) {
  for (const std::string version : {"4", "3.8"}) {
    SCOPED_TRACE(version);
    // A new harness for each version gives empty folders and an empty command list, so the exact
    // comparisons below hold for both.
    StepHarness h;
    h.version = version;
    h.settings.preparedInputOverride = h.rigInput();
    h.settings.sphericalSequentialMatchingOverlap = records::SphericalSequentialMatchingOverlap::eight;
    // Set on purpose: rig input is matched sequentially or by pair list all the same, and the
    // matching record must say false.
    h.settings.useExhaustiveMatching = true;
    h.settings.sphericalColmapMaxEnabled = true;
    const auto features =
        runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::colmap, h.handler());
    const auto work = h.sfm / "colmap-work";
    EXPECT_EQ(features.rigConfigPath, (h.sfm / "colmap_rig_config.json").string());
    EXPECT_TRUE(features.isSphericalVideo);
    EXPECT_EQ(features.virtualViewCount, 2);
    EXPECT_EQ(features.sphericalColmapMaxEnabled, true);
    // Staging gives each view its own folder and keeps the frame name equal across views, which
    // ties the images of one frame together.
    EXPECT_TRUE(fs::exists(h.sfm / "images" / "right" / "frame-000002.jpg"));
    const auto reports = h.takeProgress();
    EXPECT_TRUE(contains(reports, "Preparing COLMAP rig", 0.08));
    // Comparing two booleans checks both directions: the report must appear on version 4 and must
    // be absent on 3.8.
    EXPECT_EQ(contains(reports, "COLMAP configuring rig", 0.82), version == "4");

    const auto matching = runColmapFeatureMatching(*h.runner(), features, h.handler());
    EXPECT_TRUE(contains(h.takeProgress(), "COLMAP matching 4 rig frames", 0.1));
    EXPECT_FALSE(matching.exhaustiveMatchingEnabled);
    EXPECT_EQ(matching.sphericalSequentialMatchingOverlap, 8);
    if (version == "4") {
      EXPECT_EQ(h.fake.commands(), (std::vector<std::string>{"feature_extractor", "rig_configurator",
                                                             "sequential_matcher"}));
      // The rig is written into the features database itself, before matching makes its copy, so
      // the copy has it as well.
      EXPECT_EQ(readText(work / "features.db"), "features\nrig_configurator\n");
    } else {
      EXPECT_EQ(h.fake.commands(), (std::vector<std::string>{"feature_extractor", "matches_importer"}));
      const auto pairs = readText(work / rigMatchPairsFileName);
      // The pair joins the two views of the same frame, which matching along one view's sequence
      // would not connect.
      EXPECT_NE(pairs.find("front/frame-000001.jpg right/frame-000001.jpg\n"), std::string::npos);
      EXPECT_NE(h.fake.calls().back().find("--match_list_path " + (work / rigMatchPairsFileName).string()),
                std::string::npos);
    }

    h.fake.registered({"front/frame-000001.jpg", "right/frame-000001.jpg"});
    const auto summary = runColmapSparseModel(*h.runner(), matching, h.handler());
    const auto commands = h.fake.commands();
    EXPECT_EQ(commands.back(), "model_converter");
    // Rig images are exported without undistortion, so the summary keeps the staged folder and no
    // masks.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "image_undistorter"), 0);
    EXPECT_EQ(summary.imageFolder, (h.sfm / "images").string());
    EXPECT_EQ(summary.maskFolder, std::nullopt);
    EXPECT_TRUE(summary.isSphericalVideo);
    EXPECT_EQ(summary.registeredImageCount, 2);
    const std::string mappingNote =
        "COLMAP global mapping was disabled, so Nimbrel Studio used the incremental mapper.";
    // The size is unsigned, so with fewer than two warnings the index size() - 2 would wrap round.
    // ASSERT stops the test before that.
    ASSERT_GE(summary.warnings.size(), 2u);
    EXPECT_EQ(summary.warnings[summary.warnings.size() - 2], rigExportWarning);
    EXPECT_EQ(summary.warnings.back(), mappingNote);
    // The text is written at 0.91 here and at 0.97 for the flat photos with masks, which go
    // through undistortion first.
    EXPECT_TRUE(contains(h.takeProgress(), "Writing COLMAP sparse text", 0.91));
  }
}

// The threads come from the runner's machine: a 2 GiB machine can spare one thread of 8,192
// guided features for matching (1 GiB) but all four for extracting 16-pixel images. COLMAP 3.8
// gets the same counts under its own option names.
TEST(ColmapSteps, ThreadCountsFollowTheMachinesMemory) {
  for (const std::string version : {"4", "3.8"}) {
    SCOPED_TRACE(version);
    StepHarness h;
    h.version = version;
    h.settings.preparedInputOverride = h.flatInput();
    // 2ull << 30 is 2,147,483,648 bytes, or 2 GiB. The ull suffix matters, as the same shift on a
    // 32-bit int would overflow. The 4 is the thread count that extraction can use in full.
    h.settings.machine = ColmapMachine{2ull << 30, 4};
    const auto features =
        runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::colmap, h.handler());
    runColmapFeatureMatching(*h.runner(), features, h.handler());
    const auto calls = h.fake.calls();
    // 3.8 builds loop detection's vocabulary tree between the two.
    ASSERT_EQ(calls.size(), version == "4" ? 2u : 3u);
    const std::string extraction = version == "4" ? "--FeatureExtraction" : "--SiftExtraction";
    const std::string matching = version == "4" ? "--FeatureMatching" : "--SiftMatching";
    // Extraction is the first call and matching the last on both versions, so front() and back()
    // work whether or not a tree was built between them.
    EXPECT_NE(calls.front().find(extraction + ".num_threads 4"), std::string::npos) << calls.front();
    EXPECT_NE(calls.back().find(matching + ".num_threads 1"), std::string::npos) << calls.back();
  }
}

// Loop detection needs a vocabulary tree: a COLMAP with a default one uses it; one without (3.8,
// 4.1.1 built with downloads off) gets one built from the matched copy; a failed build leaves
// the matching to go on without loop detection.
TEST(ColmapSteps, LoopDetectionGetsATreeBuiltFromTheWorkspacesFeatures) {
  const struct {
    std::string version;
    bool builds;
    bool builderFails;
    const char* loopDetection;  // the matcher's value
  } cases[] = {
      {"4", false, false, "1"},  // its default tree
      {"4.1.1", true, false, "1"},
      {"3.8", true, false, "1"},
      {"4.1.1", true, true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.builderFails ? " failing" : ""));
    StepHarness h;
    h.version = c.version;
    auto prepared = h.flatInput();
    // f0 to f36 add 37 photos to the three from flatInput, 40 in all. The count on the next line
    // has to be raised by hand because flatInput set it to 3.
    for (int i = 0; i < 37; ++i) writeImage(h.extracted / "images" / ("f" + std::to_string(i) + ".jpg"));
    prepared.copiedImageCount = 40;
    h.settings.preparedInputOverride = prepared;
    h.settings.machine = ColmapMachine{8ull << 30, 4};
    if (c.builderFails) {
      // The first entry is what the command prints, the second makes it fail. Both must be set
      // before the matching step runs it.
      h.fake.set("output-vocab_tree_builder", "Check failed: descriptors.data.size() > 0\n");
      h.fake.set("fail-vocab_tree_builder");
    }
    const auto features = runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::colmap, {});
    const fs::path work = features.workFolder;
    const auto tree = work / loopDetectionVocabTreeFileName;
    // Planted after extraction, which creates the work folder, and before matching, which must
    // either replace this file or remove it.
    std::ofstream(tree) << "an earlier run's tree\n";
    runColmapFeatureMatching(*h.runner(), features, h.handler());

    const auto calls = h.fake.calls();
    const auto matcher = calls.back();
    ASSERT_EQ(matcher.rfind("sequential_matcher ", 0), 0u) << matcher;
    // The space after the value ends it, so a longer number starting with the same digit would not
    // match.
    EXPECT_NE(matcher.find("--SequentialMatching.loop_detection " + std::string(c.loopDetection) + " "),
              std::string::npos)
        << matcher;
    // The path is passed only for a tree that was built. A COLMAP using its default tree gets loop
    // detection 1 and no path; a failed build gets 0 and no path.
    const bool passesTree = c.builds && !c.builderFails;
    EXPECT_EQ(matcher.find("--SequentialMatching.vocab_tree_path " + tree.string()) != std::string::npos,
              passesTree)
        << matcher;
    const auto commands = h.fake.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "vocab_tree_builder"), c.builds ? 1 : 0);
    // Without a build the call before the matcher is the extraction, so the checks on the builder
    // below would read the wrong command.
    if (!c.builds) continue;
    const auto builder = calls[calls.size() - 2];
    EXPECT_EQ(builder.rfind("vocab_tree_builder --database_path " + (work / "matched.db").string() +
                                " --vocab_tree_path " + tree.string() + " --num_visual_words 640",
                            0),
              0u)
        << builder;
    const auto reports = h.takeProgress();
    // Gives the position of a report, or reports.size() if it was never made. A missing build
    // report therefore fails the order check, since its position cannot be less than another.
    const auto at = [&](const std::string& text) {
      return std::find_if(reports.begin(), reports.end(), [&](const auto& r) { return r.first == text; }) -
             reports.begin();
    };
    EXPECT_TRUE(contains(reports, "COLMAP building a vocabulary tree for loop detection", 0.05));
    EXPECT_LT(at("COLMAP building a vocabulary tree for loop detection"), at("COLMAP matching 40 images"));
    if (c.builderFails) {
      // The old tree is gone, not handed on; the log says why the matching has no loop detection.
      EXPECT_FALSE(fs::exists(tree));
      const auto log = readText(work / "colmap.log");
      // The newlines place the note on a line of its own, directly before the error text of the
      // failed command.
      EXPECT_NE(log.find(std::string("\n") + vocabTreeFailedNote + "\nCOLMAP failed while running "),
                std::string::npos);
    } else {
      // The fake writes the database path it was given into the tree, which proves that the tree
      // came from the matched copy and that the planted file was replaced.
      EXPECT_EQ(readText(tree), "tree of " + (work / "matched.db").string() + "\n");
      EXPECT_EQ(readText(work / "features.db"), "features\n");
    }
  }
}

// Fewer descriptors than the smallest tree takes (256 words of 64): no tree, no loop detection.
TEST(ColmapSteps, TooFewDescriptorsBuildNoTree) {
  StepHarness h;
  h.version = "4.1.1";
  h.settings.preparedInputOverride = h.flatInput();
  const auto features = runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::colmap, {});
  sqlite3* db = nullptr;
  // The fake's features file is plain text, which SQLite would refuse to use as a database. It is
  // removed so that a real one can be created at the same path.
  fs::remove(features.databasePath);
  ASSERT_EQ(sqlite3_open(features.databasePath.c_str(), &db), SQLITE_OK);
  // 5,000 + 5,000 + 6,383 is 16,383 descriptors, one short of 256 x 64 = 16,384. The data is NULL,
  // so the count can come only from the rows column or the limit would not be tested.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE descriptors(image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER "
                         "NOT NULL, cols INTEGER NOT NULL, data BLOB);"
                         "INSERT INTO descriptors VALUES(1, 5000, 128, NULL), (2, 5000, 128, NULL),"
                         "(3, 6383, 128, NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before matching, so no connection holds the file while the step copies and reads it.
  sqlite3_close(db);
  runColmapFeatureMatching(*h.runner(), features, {});
  EXPECT_EQ(h.fake.commands(), (std::vector<std::string>{"feature_extractor", "sequential_matcher"}));
  EXPECT_NE(h.fake.calls().back().find("--SequentialMatching.loop_detection 0 "), std::string::npos);
}

// Rig input is used because on version 4 a second command, rig_configurator, would follow a
// successful extraction. The command list can then show that the step stopped at the failure.
TEST(ColmapSteps, AFailedFeatureExtractionKeepsItsLogAndRunsNothingMore) {
  StepHarness h;
  h.settings.preparedInputOverride = h.rigInput();
  h.fake.set("output-feature_extractor", "cannot read images\n");
  h.fake.set("fail-feature_extractor");
  try {
    runColmapFeatureExtraction(*h.runner(), "fp", records::SfMBackend::apple, {});
    // Reached only if the step returns without throwing, so a failure that goes unreported fails
    // the test.
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
  }
  EXPECT_EQ(h.fake.commands(), std::vector<std::string>{"feature_extractor"});
  const auto log = readText(h.sfm / "colmap-work" / "colmap.log");
  // The log must hold the failed command's line straight after the heading, and the command's own
  // output after that, although the step returned no record.
  EXPECT_EQ(log.rfind("Full COLMAP log for this export.\n\n$ " + h.fake.executable().string() +
                          " feature_extractor ",
                      0),
            0u);
  EXPECT_NE(log.find("cannot read images\n"), std::string::npos);
}

// No override is set, so the step calls the function passed as its last argument to prepare the
// input.
TEST(ColmapSteps, WithoutAPreparedInputTheStepPreparesItAndDoesNotStageItAgain) {
  StepHarness h;
  bool called = false;
  const auto features = runColmapFeatureExtraction(
      *h.runner(), "fp", records::SfMBackend::apple, h.handler(),
      [&](const ColmapSfMRunner& runner, const tasks::ProgressHandler& progress) {
        called = true;
        // The callback's progress arrives unscaled: 0.5 here is the 0.5 expected in the second
        // report.
        progress("Copying image 1/1", 0.5);
        records::PreparedInput prepared;
        prepared.originalInputPath = runner.settings.inputPath;
        // The images are written directly into the output folder. The step has to use images-1 as
        // it is, so no SFM/images folder may appear.
        prepared.imageFolder = runner.settings.outputFolder / "images-1";
        writeImage(prepared.imageFolder / "only.jpg");
        prepared.copiedImageCount = 1;
        return prepared;
      });
  EXPECT_TRUE(called);
  EXPECT_EQ(features.backend, "apple");
  EXPECT_EQ(features.imageFolder, (h.sfm / "images-1").string());
  EXPECT_FALSE(fs::exists(h.sfm / "images"));
  const auto reports = h.takeProgress();
  ASSERT_GE(reports.size(), 2u);
  // This report comes from the step itself, before it hands control to the callback.
  EXPECT_EQ(reports[0], (std::pair<std::string, double>("Preparing input", 0.01)));
  EXPECT_EQ(reports[1], (std::pair<std::string, double>("Copying image 1/1", 0.5)));
}

}  // namespace
}  // namespace nimbrel::colmap
