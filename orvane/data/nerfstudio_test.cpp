/*
 * Runs the Nerfstudio transforms reader on small datasets built in temporary folders and compares
 * the resulting views, cameras, warnings and error texts. The frame tests go through framesOf,
 * which writes the JSON, scans the folder and hands the parsed value to readNerfFrames, so images
 * must be on disk before it is called. The later tests go through loadDataset or loadNerfstudio,
 * which find the transforms file themselves. Empty image files serve wherever the JSON gives both
 * w and h; a case that leaves one out needs a real picture to take the size from.
 */
#include "orvane/data/nerfstudio.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <functional>
#include <sstream>

#include "orvane/data/dataset.h"
#include "orvane/data/image_io.h"
#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

// Row by row, with the camera position in the fourth column, as PoseConvention shows.
const char* kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

std::vector<SceneView> framesOf(const TempDir& dir, const std::string& json, const LoadConfig& config = {},
                                std::vector<std::string>* warnings = nullptr) {
  // The reader gets the value parsed from the string, not from this file. Writing comes before the
  // scan, so the scanned list includes transforms.json as it would in a real dataset.
  writeFile(dir / "transforms.json", json);
  std::vector<std::string> local;
  const auto files = scanDatasetFiles(dir.path());
  return readNerfFrames(json::parse(json), dir / "transforms.json", files, config, warnings ? *warnings : local);
}

TEST(NerfFrames, IntrinsicsFromFrameOrRoot) {
  TempDir dir;
  // Each case below gives w and h, so the image needs no content.
  writeFile(dir / "images/a.png", "");
  struct Case {
    std::string root, frame;
    double fovX, fovY;
    float cx, cy;
  };
  // In radians. With w 100 the focal length is 50 / tan(0.5), about 91.5, and h 50 then gives a
  // fovY of about 0.533.
  const double angle = 1.0;
  // fovY from fovX through a focal length rounded to f32, and the other way round.
  const float fFromX = static_cast<float>(50.0 / std::tan(0.5));
  const float fFromY = static_cast<float>(25.0 / std::tan(0.5));
  // In order: focal lengths alone, where 100 / (2 * 50) = 1 gives 2 * atan(1); an angle that wins
  // over fl_x; one angle that supplies the focal length for both axes; and a frame whose own fl_x
  // is used instead of the root's, which is a string. The last also turns cx 20 of 100 and cy 10
  // of 50 into the fraction 0.2.
  const Case cases[] = {
      {R"("w":100,"h":50,"fl_x":50,"fl_y":25)", "", 2 * std::atan(1.0), 2 * std::atan(1.0), 0.5f, 0.5f},
      {R"("w":100,"h":50,"camera_angle_x":1.0,"fl_x":10)", "", angle, 2 * std::atan(50 / (2.0 * fFromX)), 0.5f, 0.5f},
      {R"("w":100,"h":50,"camera_angle_y":1.0)", "", 2 * std::atan(100 / (2.0 * fFromY)), angle, 0.5f, 0.5f},
      {R"("w":100,"h":50,"fl_x":"50","fl_y":25)", R"("fl_x":50,"cx":20,"cy":10,)", 2 * std::atan(1.0),
       2 * std::atan(1.0), 0.2f, 0.2f},
  };
  for (const Case& c : cases) {
    // The frame text carries its own trailing comma, so an empty one still leaves valid JSON.
    const auto views = framesOf(dir, "{" + c.root + R"(,"frames":[{)" + c.frame +
                                         R"("file_path":"images/a.png","transform_matrix":)" + kIdentity + "}]}");
    // An ASSERT, because indexing views[0] below would be undefined on an empty result.
    ASSERT_EQ(views.size(), 1u) << c.root;
    EXPECT_DOUBLE_EQ(views[0].camera.fovX, c.fovX) << c.root;
    EXPECT_DOUBLE_EQ(views[0].camera.fovY, c.fovY) << c.root;
    EXPECT_FLOAT_EQ(views[0].camera.cx, c.cx) << c.root;
    EXPECT_FLOAT_EQ(views[0].camera.cy, c.cy) << c.root;
  }
}

TEST(NerfFrames, PoseConvention) {
  TempDir dir;
  writeFile(dir / "images/a.png", "");
  // Identity in the file (looking down -z, y up) is a half turn about x for us.
  auto views = framesOf(dir, std::string(R"({"w":4,"h":4,"fl_x":2,"fl_y":2,"frames":[{"file_path":"images/a.png",)"
                                         R"("transform_matrix":[[1,0,0,5],[0,1,0,6],[0,0,1,7],[9,9,9,9]]}]})"));
  ASSERT_EQ(views.size(), 1u);
  const Camera& c = views[0].camera;
  // The quaternion is stored w first, so (0, 1, 0, 0) is the half turn about x. The 9s in the
  // matrix's bottom row leave no trace in the pose: that row must be present but its values are
  // not used.
  EXPECT_FLOAT_EQ(c.rotation[0], 0);
  EXPECT_FLOAT_EQ(c.rotation[1], 1);
  EXPECT_FLOAT_EQ(c.rotation[2], 0);
  EXPECT_FLOAT_EQ(c.rotation[3], 0);
  EXPECT_EQ(c.position, (Vec3{5, 6, 7}));
  // A point in front of that camera (at -z in the world) has positive depth.
  EXPECT_NEAR(c.worldToCamera({5, 6, 4}).z, 3, 1e-6);
}

TEST(NerfFrames, ImagesSizesAndExtensions) {
  TempDir dir;
  cv::Mat pixels(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  fs::create_directories(dir / "images");
  ASSERT_TRUE(cv::imwrite((dir / "images/frame_001.png").string(), pixels));
  // The frame asks for b.jpg, which already has an extension, so b.jpg.png must not be taken for
  // it. frame_001 has none and is matched to its .png.
  writeFile(dir / "images/b.jpg.png", "");
  LoadConfig config;
  config.maxResolution = 32;  // the file's own size is used, not the decode limit
  std::vector<std::string> warnings;
  const auto views = framesOf(
      dir,
      std::string(R"({"w":64,"fl_x":32,"frames":[)") +
          R"({"file_path":"images/frame_001","transform_matrix":)" + kIdentity + "}," +
          R"({"file_path":"images/b.jpg","transform_matrix":)" + kIdentity + "}]}",
      config, &warnings);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].image.image, dir / "images/frame_001.png");
  EXPECT_EQ(views[0].image.maxResolution, 32u);
  EXPECT_DOUBLE_EQ(views[0].camera.fovX, 2 * std::atan(1.0));
  // The JSON has no h, so 48 comes from the picture. The focal length is 32, which makes this 2 *
  // atan(0.75), about 1.287.
  EXPECT_DOUBLE_EQ(views[0].camera.fovY, 2 * std::atan(48.0 / (2.0 * static_cast<float>(32.0 / std::tan(std::atan(1.0))))));
  EXPECT_EQ(warnings, (std::vector<std::string>{"Skipped missing image: images/b.jpg"}));
}

TEST(NerfFrames, Errors) {
  TempDir dir;
  writeFile(dir / "images/a.png", "");
  // Stops right before the matrix, so each case appends its own matrix and closes the frame, the
  // list and the root.
  const std::string frame = R"("frames":[{"file_path":"images/a.png","transform_matrix":)";
  struct Case {
    std::string json;
    std::string message;
  };
  // The 1e400 case fails in json::parse, before the frame reader runs; its byte is counted from
  // zero, which puts the number's first digit at 11. The two matrix cases show that both the row
  // count and each row's length are checked.
  const Case cases[] = {
      {R"({"w":4,"h":4})", "JSON key not found: frames"},
      {R"({"w":4,"h":4,"fl_x":1,"frames":[{"file_path":"images/a.png"}]})", "JSON key not found: transform_matrix"},
      {R"({"w":4,"h":4,"fl_x":1,)" + frame + "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]}]}",
       "Nerfstudio transform_matrix must be 4x4"},
      {R"({"w":4,"h":4,"fl_x":1,)" + frame + "[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}",
       "Nerfstudio transform_matrix must be 4x4"},
      {R"({"w":4,"h":4,)" + frame + kIdentity + "}]}", "Nerfstudio camera is missing focal/FOV"},
      {R"({"w":-4,"h":4,"fl_x":1,)" + frame + kIdentity + "}]}", "Nerfstudio camera has an invalid w: -4"},
      {R"({"w":4,"h":1e400,"fl_x":1,)" + frame + kIdentity + "}]}", "JSON number out of range at byte 11"},
      {R"({"w":4,"h":4,"fl_x":-2,)" + frame + kIdentity + "}]}", "Nerfstudio camera has an invalid fl_x: -2"},
      {R"({"w":4,"h":4,"fl_x":0,)" + frame + kIdentity + "}]}", "Nerfstudio camera has an invalid fl_x: 0"},
      {R"({"w":4,"h":4,"camera_angle_x":-1,)" + frame + kIdentity + "}]}",
       "Nerfstudio camera has an invalid camera_angle_x: -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { framesOf(dir, c.json); }), c.message) << c.json;
}

// Python's json module writes every character beyond ASCII as a \u escape, those beyond the
// first plane as a surrogate pair; the files on disk carry the names in UTF-8.
TEST(LoadNerfstudio, NonAsciiImageNamesWrittenAsEscapes) {
  TempDir dir;
  struct Case {
    std::string escaped;  // as the transforms file spells the name
    std::string onDisk;   // the file's name in UTF-8
  };
  // The last name is split before its final e because a hex escape takes in every hex digit that
  // follows, and the e would become part of it.
  const Case cases[] = {
      {R"(caf\u00e9)", "caf\xc3\xa9"},
      {R"(\u65e5\u672c\u306e\u5ead)", "\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe5\xba\xad"},
      {R"(\ud83c\udf33 Stra\u00dfe)", "\xf0\x9f\x8c\xb3 Stra\xc3\x9f" "e"},
  };
  std::string frames;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // These are real pictures because the JSON below gives neither w nor h.
    cv::Mat pixels(6, 8, CV_8UC3, cv::Scalar(10.0 * static_cast<double>(i), 20, 30));
    fs::create_directories(dir / "images");
    ASSERT_TRUE(cv::imwrite((dir / ("images/" + cases[i].onDisk + ".png")).string(), pixels));
    frames += std::string(i ? "," : "") + R"({"file_path":"images/)" + cases[i].escaped + R"(.png","transform_matrix":)" +
              kIdentity + "}";
  }
  // A mask beside the first image, found by its decoded name.
  fs::create_directories(dir / "masks");
  ASSERT_TRUE(cv::imwrite((dir / ("masks/" + cases[0].onDisk + ".png")).string(), cv::Mat(6, 8, CV_8UC1, cv::Scalar(255))));
  writeFile(dir / "transforms.json", R"({"fl_x":4,"fl_y":4,"frames":[)" + frames + "]}");

  std::ostringstream lines;
  const Dataset d = loadDataset(dir.path(), LoadConfig{}, lines);
  // The streamed front() is evaluated only when the check fails, so it is not called on an empty
  // list.
  EXPECT_TRUE(d.warnings.empty()) << d.warnings.front();
  ASSERT_EQ(d.train.views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const LoadImageRef& ref = d.train.views[i].image;
    EXPECT_EQ(ref.image, dir / ("images/" + cases[i].onDisk + ".png"));
    const Image image = loadImage(ref);
    EXPECT_EQ(image.width, 8u) << cases[i].escaped;
  }
  ASSERT_TRUE(d.train.views[0].image.mask);
  EXPECT_EQ(*d.train.views[0].image.mask, dir / ("masks/" + cases[0].onDisk + ".png"));
}

TEST(LoadNerfstudio, EvaluationFilesSplitAndPly) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) writeFile(dir / ("images/" + std::to_string(i) + ".png"), "");
  // Writes frames for the half-open range from..to. The extra text goes in before the frames key
  // and must end with a comma unless it is empty.
  auto transforms = [](int from, int to, const std::string& extra) {
    std::string json = R"({"w":4,"h":4,"fl_x":2,)" + extra + R"("frames":[)";
    for (int i = from; i < to; ++i) {
      json += std::string(i > from ? "," : "") + R"({"file_path":"images/)" + std::to_string(i) +
              R"(.png","transform_matrix":)" + kIdentity + "}";
    }
    return json + "]}";
  };
  writeFile(dir / "transforms.json", transforms(0, 4, R"("ply_file_path":"start.ply",)"));
  SplatData model;
  // Position 1, 2, 3, then the rotation with w first, then three scales.
  model.transforms = {1, 2, 3, 1, 0, 0, 0, 0, 0, 0};
  model.sh = {0, 0, 0};
  model.opacity = {0};
  writeSplatToPly(dir / "start.ply", model);
  LoadConfig config;
  // Every second of the four views goes to evaluation, leaving two on each side.
  config.evalSplitEvery = 2;
  ::testing::internal::CaptureStdout();
  Dataset d = loadNerfstudio(dir.path(), scanDatasetFiles(dir.path()), config);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d.eval);
  EXPECT_EQ(d.eval->views.size(), 2u);
  EXPECT_EQ(d.train.views.size(), 2u);
  ASSERT_TRUE(d.initSplats);
  EXPECT_EQ(d.initSplats->transforms[0], 1.0f);

  // A test transforms file takes precedence over the split.
  writeFile(dir / "transforms_test.json", transforms(3, 4, ""));
  // The folder is scanned again so that the new file is in the list. All four views now stay in
  // training and only view 3 is evaluated, although evalSplitEvery is still 2.
  d = loadNerfstudio(dir.path(), scanDatasetFiles(dir.path()), config);
  EXPECT_EQ(d.train.views.size(), 4u);
  ASSERT_TRUE(d.eval);
  EXPECT_EQ(d.eval->views.size(), 1u);

  LoadConfig none;
  none.maxFrames = 0;
  EXPECT_EQ(errorOf([&] {
              std::ostringstream lines;
              loadDataset(dir.path(), none, lines);
            }),
            "Dataset has no training views");
}

}  // namespace
}  // namespace orvane
