// The three structure-from-motion steps on the installed COLMAP over the generated scene: a
// textured ball, ground and wall seen from 16 views 10 degrees apart at 320x240.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>

#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_feature_extraction.h"
#include "app/colmap/colmap_feature_matching.h"
#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_pipeline_staging.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_sparse_model.h"
#include "app/colmap/colmap_test_support.h"
#include "app/colmap/colmap_workspace_settings.h"
#include "app/colmap/test_scene.h"
#include "app/colmap/text_model_counts.h"
#include "app/colmap/text_model_observations.h"
#include "app/platform/media/test_video_writer.h"
#include "app/records/workspace_settings.h"
#include "orvane/testing/synthetic_dataset.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::ScratchFolder;

// COLMAP sizes its thread pools by the machine's cores; two are plenty for these scenes and leave
// the rest of a shared machine alone. Child processes inherit the affinity.
void useTwoCores() {
  static std::once_flag once;
  std::call_once(once, [] {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  });
}

std::optional<fs::path> installedColmap(const fs::path& glog) {
  const char* path = std::getenv("PATH");
  return locateColmapExecutable(path ? path : "", glog);
}

// COLMAP 4 lists the global mapper and the rig commands; 3.8 has neither.
bool listsCommand(const fs::path& colmap, const fs::path& glog, const std::string& command) {
  const auto help = probeColmapHelp(colmap, glog);
  return help && colmapHelpListsCommand(*help, command);
}

// The blurred grey image, so a threshold of it gives smooth regions rather than texture speckle.
cv::Mat smoothGrey(const cv::Mat& colour) {
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, grey, cv::Size(0, 0), 4);
  return grey;
}

struct SceneFiles {
  std::vector<std::string> names;
  std::vector<int> thresholds;  // of each image's mask
};

// The scene's views as JPEG into `images` and, when asked, a mask of each drawn from a threshold
// of the image's own smoothed content, named after its image plus ".png". Views `degreesApart`
// apart along the arc.
SceneFiles writeScene(const fs::path& images, std::optional<fs::path> masks, std::uint32_t views,
                      double degreesApart = 10.0) {
  synthetic::Options options;
  options.views = views;
  options.arcDegrees = degreesApart * (views - 1);
  const auto scene = synthetic::makeScene(options);
  fs::create_directories(images);
  if (masks) fs::create_directories(*masks);
  SceneFiles files;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    auto rgb = synthetic::renderView(scene, i);
    cv::Mat picture(static_cast<int>(options.height), static_cast<int>(options.width), CV_8UC3, rgb.data());
    cv::Mat bgr;
    cv::cvtColor(picture, bgr, cv::COLOR_RGB2BGR);
    char name[32];
    std::snprintf(name, sizeof name, "view_%02zu.jpg", i);
    cv::imwrite((images / name).string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 95});
    files.names.push_back(name);
    if (masks) {
      const auto grey = smoothGrey(cv::imread((images / name).string()));
      std::vector<std::uint8_t> values(grey.begin<std::uint8_t>(), grey.end<std::uint8_t>());
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      const int threshold = values[values.size() / 2];
      cv::Mat mask;
      cv::threshold(grey, mask, threshold, 255, cv::THRESH_BINARY);
      cv::imwrite((*masks / (std::string(name) + ".png")).string(), mask);
      files.thresholds.push_back(threshold);
    }
  }
  return files;
}

struct Runner {
  tasks::CancelToken token;
  std::mutex mutex;
  std::vector<std::int64_t> processes;
  std::function<void(std::int64_t)> onLaunch;
  std::unique_ptr<ColmapSfMRunner> runner;

  explicit Runner(ColmapSfMRunnerSettings settings) {
    runner = std::make_unique<ColmapSfMRunner>(
        std::move(settings), nullptr,
        [this](std::optional<std::int64_t> pid) {
          if (!pid) return;
          {
            std::lock_guard lock(mutex);
            processes.push_back(*pid);
          }
          if (onLaunch) onLaunch(*pid);
        },
        token);
  }
};

// "Cameras: 1", "Registered images: 16", "Points: 812" as model_analyzer prints them, and what it
// printed in all.
struct AnalyzerCounts {
  std::map<std::string, std::int64_t> counts;
  std::string output;
};

AnalyzerCounts runModelAnalyzer(const fs::path& colmap, const fs::path& model) {
  const auto command = "GLOG_logtostderr=1 '" + colmap.string() + "' model_analyzer --path '" +
                       model.string() + "' 2>&1; echo \"exit status $?\"";
  AnalyzerCounts analyzed;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) analyzed.output.append(buffer, n);
    ::pclose(pipe);
  } else {
    analyzed.output = std::string("popen failed: ") + std::strerror(errno);
  }
  const std::regex line(R"((Cameras|Registered images|Points): (\d+))");
  for (std::sregex_iterator it(analyzed.output.begin(), analyzed.output.end(), line), end; it != end; ++it) {
    analyzed.counts[(*it)[1]] = std::stoll((*it)[2]);
  }
  return analyzed;
}

// COLMAP's own reading of a model: the counts, asked a second time when the first answer held
// none of them (one CI run once got no counts from a model the rest of the test found whole; the
// second answer and its output tell a flaky checker from a broken model).
std::map<std::string, std::int64_t> modelAnalyzerCounts(const fs::path& colmap, const fs::path& model) {
  AnalyzerCounts analyzed = runModelAnalyzer(colmap, model);
  if (analyzed.counts.empty()) {
    std::fprintf(stderr, "model_analyzer gave no counts for %s at first; asking again. It said:\n%s\n",
                 model.c_str(), analyzed.output.c_str());
    analyzed = runModelAnalyzer(colmap, model);
  }
  EXPECT_EQ(analyzed.counts.size(), 3u) << analyzed.output;
  for (const char* key : {"Cameras", "Registered images", "Points"}) analyzed.counts.try_emplace(key, -1);
  return analyzed.counts;
}

double intersectionOverUnion(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat both, either;
  cv::bitwise_and(a, b, both);
  cv::bitwise_or(a, b, either);
  const auto total = cv::countNonZero(either);
  return total == 0 ? 1.0 : static_cast<double>(cv::countNonZero(both)) / total;
}

TEST(ColmapStepsEndToEnd, PhotosWithMasksBecomeAnUndistortedSparseModel) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";

  const auto extracted = scratch.path() / "Extracted";
  // 6 degrees apart, each view sees several others: at 10 the verified pairs were nearly a chain,
  // and the global mapper (its RANSAC seeded anew on every run) gave about one model in fifty of
  // some twenty points with wild distortion.
  const auto scene = writeScene(extracted / "images", extracted / "masks", 16, 6.0);
  records::PreparedInput prepared;
  prepared.originalInputPath = scratch.path() / "photos";
  prepared.imageFolder = extracted / "images";
  prepared.maskFolder = extracted / "masks";
  prepared.copiedImageCount = 16;
  ColmapSfMRunnerSettings settings;
  settings.outputFolder = scratch.path() / "SFM";
  settings.colmapPath = *colmap;
  settings.preparedInputOverride = prepared;
  settings.useGlobalMapping = true;

  Runner features(settings);
  const auto featureRecord =
      runColmapFeatureExtraction(*features.runner, "fp", records::SfMBackend::colmap, {});
  const auto featuresBefore = readText(featureRecord.databasePath);
  Runner matching(settings);
  const auto matchingRecord = runColmapFeatureMatching(*matching.runner, featureRecord, {});
  EXPECT_EQ(readText(featureRecord.databasePath), featuresBefore);
  Runner sparse(settings);
  const auto summary = runColmapSparseModel(*sparse.runner, matchingRecord, {});

  EXPECT_GE(summary.registeredImageCount, 14);
  const auto analyzed = modelAnalyzerCounts(*colmap, summary.sparseFolder);
  EXPECT_EQ(analyzed.at("Cameras"), summary.cameraCount);
  EXPECT_EQ(analyzed.at("Registered images"), summary.registeredImageCount);
  EXPECT_EQ(analyzed.at("Points"), summary.pointCount);
  EXPECT_GT(summary.pointCount, 100);
  EXPECT_EQ(summary.maskCount, summary.registeredImageCount);
  const auto log = readText(featureRecord.colmapLogPath);
  if (listsCommand(*colmap, scratch.path() / "glog", "global_mapper")) {
    // Photos, not video frames: no view-graph calibration before the global mapper.
    EXPECT_EQ(summary.warnings,
              std::vector<std::string>{"COLMAP global mapper completed successfully."});
    EXPECT_NE(log.find(" global_mapper "), std::string::npos);
    EXPECT_EQ(log.find(" view_graph_calibrator "), std::string::npos);
    EXPECT_EQ(log.find(" mapper --"), std::string::npos);
  } else {
    EXPECT_EQ(summary.warnings,
              std::vector<std::string>{"COLMAP global_mapper was not available, so Nimbrel Studio "
                                       "used the incremental mapper."});
    EXPECT_NE(log.find("global_mapper is not available; using mapper."), std::string::npos);
  }

  // Each undistorted mask has its image's size and still outlines the same content.
  ASSERT_TRUE(summary.maskFolder.has_value());
  int compared = 0;
  for (std::size_t i = 0; i < scene.names.size(); ++i) {
    const auto imageFile = fs::path(summary.imageFolder) / scene.names[i];
    if (!fs::exists(imageFile)) continue;  // not registered
    SCOPED_TRACE(scene.names[i]);
    const auto image = cv::imread(imageFile.string());
    const auto mask = cv::imread((fs::path(*summary.maskFolder) / (scene.names[i] + ".png")).string(),
                                 cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(mask.empty());
    EXPECT_EQ(mask.size(), image.size());
    cv::Mat expected, drawn;
    cv::threshold(smoothGrey(image), expected, scene.thresholds[i], 255, cv::THRESH_BINARY);
    cv::threshold(mask, drawn, 127, 255, cv::THRESH_BINARY);
    EXPECT_GE(intersectionOverUnion(expected, drawn), 0.95);
    ++compared;
  }
  EXPECT_EQ(compared, summary.registeredImageCount);
}

// A camera whose estimated radial distortion folds before the image's corners: COLMAP's
// undistorter cannot place the corner observations and gives them NaN positions, which its text
// writer keeps and its text reader stops at. The export the app makes of such a model must still
// open in COLMAP, without the points that were seen only there.
TEST(ColmapStepsEndToEnd, ObservationsTheUndistorterCannotPlaceLeaveTheExportedModel) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";

  const auto images = scratch.path() / "images";
  const auto model = scratch.path() / "model";
  fs::create_directories(images);
  fs::create_directories(model);
  // Names that spell "nan" and "inf" are no positions: only the observations go.
  for (const char* name : {"banana_12.jpg", "maintenance_3.jpg"}) {
    cv::imwrite((images / name).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 120, 150)));
  }
  std::ofstream(model / "cameras.txt") << "1 SIMPLE_RADIAL 320 240 300 160 120 -0.5\n";
  // Observation 1 of both images lies in a corner, beyond the fold.
  std::ofstream(model / "images.txt") << "1 1 0 0 0 0 0 0 1 banana_12.jpg\n160 120 1 1 1 2 200 150 3\n"
                                         "2 1 0 0 0 -1 0 0 1 maintenance_3.jpg\n170 120 1 318 238 2 210 150 3\n";
  std::ofstream(model / "points3D.txt") << "1 0 0 5 128 128 128 0.5 1 0 2 0\n"
                                           "2 -1 -1 2 128 128 128 0.5 1 1 2 1\n"
                                           "3 0.5 0.5 5 128 128 128 0.5 1 2 2 2\n";

  ColmapSfMRunnerSettings settings;
  settings.outputFolder = scratch.path() / "SFM";
  settings.colmapPath = *colmap;
  Runner runner(settings);
  const auto undistorted = scratch.path() / "undistorted";
  runner.runner->runColmapCommand(imageUndistorterArguments(images, model, undistorted), std::nullopt,
                                  std::nullopt, {});
  const auto exported = scratch.path() / "export";
  fs::create_directories(exported);
  runner.runner->runColmapCommand(modelConverterArguments(undistorted / "sparse", exported),
                                  std::nullopt, std::nullopt, {});
  ASSERT_NE(readText(exported / "images.txt").find("nan "), std::string::npos)
      << "COLMAP placed every observation; the scene no longer shows what it is for";

  EXPECT_EQ(removeObservationsWithoutPosition(exported), 2);
  const auto analyzed = modelAnalyzerCounts(*colmap, exported);
  EXPECT_EQ(analyzed.at("Cameras"), 1);
  EXPECT_EQ(analyzed.at("Registered images"), 2);
  EXPECT_EQ(analyzed.at("Points"), 2);
  EXPECT_EQ(readTextModelCounts(exported), (TextModelCounts{1, 2, 2}));
}

std::int64_t matchedPairCount(const fs::path& database) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM matches", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// On COLMAP 4 the rig configurator joins each frame's views and the sequential matcher verifies
// them as a rig; on 3.8 the listed pairs of the pairs file are matched instead.
TEST(ColmapStepsEndToEnd, A360RigIsMatchedAsARigOrThroughThePairsFile) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";

  // Two views of a rig over three frames, taken from the scene's arc.
  const auto views = scratch.path() / "views";
  const auto scene = writeScene(views, std::nullopt, 6);
  records::PreparedInput prepared;
  prepared.originalInputPath = scratch.path() / "clip.mp4";
  prepared.imageFolder = views;
  prepared.extractedFrameCount = 6;
  prepared.sourceVideoCount = 1;
  records::SphericalVideoManifest manifest;
  manifest.views = {{"yaw+000_pitch+000", 0, 0}, {"yaw+045_pitch+000", 45, 0}};
  for (std::int64_t frame = 0; frame < 3; ++frame) {
    for (std::size_t v = 0; v < 2; ++v) {
      records::PreparedSampleRecord record;
      record.sampleID = frame * 2 + static_cast<std::int64_t>(v) + 1;
      record.imagePath = views / scene.names[static_cast<std::size_t>(frame * 2) + v];
      record.imageSize = {320, 240};
      record.intrinsics = records::CameraIntrinsics{300, 300, 160, 120};
      record.frameIndex = frame + 1;
      record.viewLabel = manifest.views[v].label;
      record.yaw = manifest.views[v].yaw;
      record.pitch = 0;
      record.isSpherical = true;
      manifest.records.push_back(record);
    }
  }
  prepared.sphericalManifest = manifest;
  ColmapSfMRunnerSettings settings;
  settings.outputFolder = scratch.path() / "SFM";
  settings.colmapPath = *colmap;
  settings.preparedInputOverride = prepared;

  const bool rigs = listsCommand(*colmap, scratch.path() / "glog", "rig_configurator");
  Runner features(settings);
  const auto featureRecord =
      runColmapFeatureExtraction(*features.runner, "fp", records::SfMBackend::colmap, {});
  Runner matching(settings);
  const auto matchingRecord = runColmapFeatureMatching(*matching.runner, featureRecord, {});
  EXPECT_EQ(matchedPairCount(featureRecord.databasePath), 0);
  const auto log = readText(featureRecord.colmapLogPath);
  if (rigs) {
    EXPECT_TRUE(featureRecord.colmapWarnings.empty());
    EXPECT_NE(log.find(" rig_configurator "), std::string::npos);
    EXPECT_NE(log.find(" sequential_matcher "), std::string::npos);
    EXPECT_EQ(log.find(" matches_importer "), std::string::npos);
    // Pairs of the same frame are skipped; the frames' views still match across frames.
    EXPECT_GT(matchedPairCount(matchingRecord.databasePath), 3);
  } else {
    EXPECT_EQ(featureRecord.colmapWarnings, std::vector<std::string>{colmapWithoutRigsWarning});
    const auto pairsText = readText(fs::path(featureRecord.workFolder) / rigMatchPairsFileName);
    const auto pairs = std::count(pairsText.begin(), pairsText.end(), '\n');
    EXPECT_GT(pairs, 3);
    EXPECT_EQ(matchedPairCount(matchingRecord.databasePath), pairs);
    EXPECT_NE(log.find(" matches_importer "), std::string::npos);
  }
}

// A 2:1 equirectangular clip from inside a box-shaped room whose six faces carry noise of their
// own, the camera sliding along the room's length: every view direction sees texture, and the
// views of consecutive sampled frames see it from places far enough apart to triangulate.
void writeRoomClip(const fs::path& file, int frameCount, int framesPerSecond, double stepPerFrame) {
  media::testing::TestVideoSpec spec;
  spec.width = 1024;
  spec.height = 512;
  spec.framesPerSecond = framesPerSecond;
  spec.frameCount = frameCount;
  spec.paint = [frameCount, stepPerFrame](int index, image::Image& rgb) {
    constexpr double pi = 3.14159265358979323846;
    const double half[3] = {5.0, 2.5, 4.0};  // the room's half extents in x, y (down), z
    const double camera[3] = {(index - 0.5 * frameCount) * stepPerFrame, 0.4, 0.3};
    for (std::int64_t row = 0; row < rgb.height; ++row) {
      const double latitude = pi * (0.5 - (row + 0.5) / static_cast<double>(rgb.height));
      for (std::int64_t column = 0; column < rgb.width; ++column) {
        const double longitude = 2 * pi * ((column + 0.5) / static_cast<double>(rgb.width) - 0.5);
        const double direction[3] = {std::cos(latitude) * std::sin(longitude), -std::sin(latitude),
                                     std::cos(latitude) * std::cos(longitude)};
        // The nearest face the ray leaves the room through.
        int axis = 0;
        double nearest = 1e30;
        for (int a = 0; a < 3; ++a) {
          if (std::abs(direction[a]) < 1e-9) continue;
          const double wall = direction[a] > 0 ? half[a] : -half[a];
          const double t = (wall - camera[a]) / direction[a];
          if (t > 0 && t < nearest) {
            nearest = t;
            axis = a;
          }
        }
        const double hit[3] = {camera[0] + nearest * direction[0], camera[1] + nearest * direction[1],
                               camera[2] + nearest * direction[2]};
        const double u = hit[(axis + 1) % 3];
        const double v = hit[(axis + 2) % 3];
        const auto face = static_cast<std::uint32_t>(axis * 2 + (direction[axis] > 0 ? 1 : 0));
        const double shade = testing::noiseTexture(0.6 * u, 0.6 * v, 11 + face);
        const auto level = static_cast<std::uint8_t>(std::lround(std::clamp(shade, 0.0, 1.0) * 255));
        auto* pixel = rgb.pixel(column, row);
        pixel[0] = level;
        pixel[1] = static_cast<std::uint8_t>(255 - level);
        pixel[2] = static_cast<std::uint8_t>(40 * face);
      }
    }
  };
  media::testing::writeTestVideo(file, spec);
}

// The rig-from-world pose of each frame of a COLMAP text model's frames.txt.
struct FramePose {
  std::array<double, 4> rotation;  // w, x, y, z
  std::array<double, 3> translation;
};
std::vector<FramePose> readFramePoses(const fs::path& file) {
  std::ifstream in(file);
  std::vector<FramePose> poses;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::int64_t frameID = 0, rigID = 0;
    FramePose pose{};
    fields >> frameID >> rigID;
    for (auto& q : pose.rotation) fields >> q;
    for (auto& t : pose.translation) fields >> t;
    if (fields) poses.push_back(pose);
  }
  return poses;
}

// The whole 360 path on a COLMAP with rig commands: the clip's sampled frames are cut into the
// eight horizon views, the rig configurator makes each frame one rig frame, and the mapper poses
// the frames; the model COLMAP writes holds the rig, its frames and their views.
TEST(ColmapStepsEndToEnd, A360ClipBecomesARigModel) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";
  if (!listsCommand(*colmap, scratch.path() / "glog", "rig_configurator")) {
    GTEST_SKIP() << "the installed COLMAP (" << colmap->string()
                 << ") has no rig_configurator; its 360 path matches through the pairs file";
  }

  // Two sampled frames a second over a second and a half: three frames of eight views.
  const auto clip = scratch.path() / "room-360.mp4";
  writeRoomClip(clip, 15, 10, 0.12);
  auto settings = colmapSettingsFromWorkspace(records::WorkspaceSettings(), clip,
                                              scratch.path() / "SFM", *colmap);
  settings.preparedSphericalResolutionLimit = records::PreparedSphericalResolutionLimit::balanced768;
  settings.sphericalPoseCount = records::SphericalPoseCount::eight;
  settings.sphericalFramesPerSecond = records::SphericalFramesPerSecond::two;

  Runner features(settings);
  const auto featureRecord =
      runColmapFeatureExtraction(*features.runner, "fp", records::SfMBackend::colmap, {});
  ASSERT_TRUE(featureRecord.isSphericalVideo);
  ASSERT_TRUE(featureRecord.rigConfigPath.has_value());
  ASSERT_EQ(featureRecord.virtualViewCount, 8);
  EXPECT_EQ(featureRecord.extractedFrameCount, featureRecord.imageCount);
  EXPECT_EQ(featureRecord.imageCount % 8, 0);
  const auto frames = featureRecord.imageCount / 8;
  ASSERT_GE(frames, 3);
  EXPECT_TRUE(featureRecord.colmapWarnings.empty());

  Runner matching(settings);
  const auto matchingRecord = runColmapFeatureMatching(*matching.runner, featureRecord, {});
  Runner sparse(settings);
  const auto summary = runColmapSparseModel(*sparse.runner, matchingRecord, {});

  const auto log = readText(featureRecord.colmapLogPath);
  EXPECT_NE(log.find(" rig_configurator "), std::string::npos);
  EXPECT_NE(log.find(" sequential_matcher "), std::string::npos);
  EXPECT_EQ(log.find(" matches_importer "), std::string::npos);
  // All frames but at most one are posed, each with all of its views.
  EXPECT_GE(summary.registeredImageCount, (frames - 1) * 8);
  EXPECT_EQ(summary.registeredImageCount % 8, 0);
  EXPECT_GT(summary.pointCount, 200);
  const fs::path model = summary.sparseFolder;
  for (const char* name : {"cameras.txt", "images.txt", "points3D.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(model / name)) << name;
  }
  const auto analyzed = modelAnalyzerCounts(*colmap, model);
  EXPECT_EQ(analyzed.at("Registered images"), summary.registeredImageCount);
  EXPECT_EQ(analyzed.at("Points"), summary.pointCount);
  // COLMAP 4's own rig model beside the views: a frame per posed frame. The camera only slides,
  // so every frame has the same rotation and the frames' positions lie on one line.
  const auto poses = readFramePoses(model / "frames.txt");
  ASSERT_EQ(static_cast<std::int64_t>(poses.size()) * 8, summary.registeredImageCount);
  ASSERT_GE(poses.size(), 3u);
  for (const auto& pose : poses) {
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += pose.rotation[i] * poses.front().rotation[i];
    EXPECT_GT(std::abs(dot), 0.9995);
  }
  // With one rotation R for all, the centres -R^T t are collinear exactly when the t are.
  std::size_t a = 0, b = 1;
  const auto distance = [](const std::array<double, 3>& p, const std::array<double, 3>& q) {
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
  };
  for (std::size_t i = 0; i < poses.size(); ++i) {
    for (std::size_t j = i + 1; j < poses.size(); ++j) {
      if (distance(poses[i].translation, poses[j].translation) >
          distance(poses[a].translation, poses[b].translation)) {
        a = i;
        b = j;
      }
    }
  }
  const auto& p = poses[a].translation;
  const auto& q = poses[b].translation;
  const double length = distance(p, q);
  ASSERT_GT(length, 0);
  for (const auto& pose : poses) {
    const auto& t = pose.translation;
    // The distance of t from the line through p and q: |(t - p) x (q - p)| / |q - p|.
    const std::array<double, 3> u{t[0] - p[0], t[1] - p[1], t[2] - p[2]};
    const std::array<double, 3> v{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double off = std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                  u[0] * v[1] - u[1] * v[0]) / length;
    EXPECT_LT(off, 0.02 * length);
  }
}

// The bound only stops a group that never ends from hanging the test.
bool processGroupGone(std::int64_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (::kill(-static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ColmapStepsEndToEnd, ACancelDuringMatchingLeavesNoColmapProcess) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";
  records::PreparedInput prepared;
  prepared.originalInputPath = scratch.path() / "photos";
  prepared.imageFolder = scratch.path() / "Extracted" / "images";
  writeScene(prepared.imageFolder, std::nullopt, 10);
  prepared.copiedImageCount = 10;
  ColmapSfMRunnerSettings settings;
  settings.outputFolder = scratch.path() / "SFM";
  settings.colmapPath = *colmap;
  settings.preparedInputOverride = prepared;
  settings.useExhaustiveMatching = true;

  Runner features(settings);
  const auto featureRecord =
      runColmapFeatureExtraction(*features.runner, "fp", records::SfMBackend::colmap, {});
  Runner matching(settings);
  matching.onLaunch = [&](std::int64_t) {
    matching.token.cancel();
    matching.runner->cancel();
  };
  EXPECT_THROW(runColmapFeatureMatching(*matching.runner, featureRecord, {}),
               tasks::CancellationError);
  ASSERT_EQ(matching.processes.size(), 1u);
  EXPECT_TRUE(processGroupGone(matching.processes[0]));
}

TEST(ColmapStepsEndToEnd, UnrelatedImagesGiveTheNoSparseModelError) {
  useTwoCores();
  ScratchFolder scratch;
  const auto colmap = installedColmap(scratch.path() / "glog");
  if (!colmap) GTEST_SKIP() << "COLMAP is not installed";
  records::PreparedInput prepared;
  prepared.originalInputPath = scratch.path() / "photos";
  prepared.imageFolder = scratch.path() / "Extracted" / "images";
  fs::create_directories(prepared.imageFolder);
  cv::RNG random(3);
  for (int i = 0; i < 3; ++i) {
    cv::Mat noise(240, 320, CV_8UC3);
    random.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    cv::imwrite((prepared.imageFolder / ("noise_" + std::to_string(i) + ".jpg")).string(), noise);
  }
  prepared.copiedImageCount = 3;
  ColmapSfMRunnerSettings settings;
  settings.outputFolder = scratch.path() / "SFM";
  settings.colmapPath = *colmap;
  settings.preparedInputOverride = prepared;

  Runner features(settings);
  const auto featureRecord =
      runColmapFeatureExtraction(*features.runner, "fp", records::SfMBackend::colmap, {});
  Runner matching(settings);
  const auto matchingRecord = runColmapFeatureMatching(*matching.runner, featureRecord, {});
  Runner sparse(settings);
  try {
    runColmapSparseModel(*sparse.runner, matchingRecord, {});
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::noSparseModel) << error.what();
  }
}

}  // namespace
}  // namespace nimbrel::colmap
