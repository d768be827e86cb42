/*
 * Holds the COLMAP readers and the camera conversion to known answers. A stored model goes through
 * the binary and the text readers and is compared with the synthetic scene behind it; small
 * hand-written inputs then cover the camera models, damaged binary files and irregular text lines.
 * The last test projects scene points through a converted camera and expects the pixels the scene
 * recorded. The tests share only the helpers at the top and can run in any order.
 */
#include "orvane/data/colmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "orvane/data/test_support.h"
#include "orvane/testing/synthetic_dataset.h"

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::readFile;

// Appends the value's bytes as they lie in memory. Callers spell out T because the type alone sets
// the width of the field: a bare 1 would write four bytes where put<uint64_t> writes eight.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

const std::filesystem::path kFixture = std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata" / "colmap";

// Sorts a copy by identifier, so that position i means the same image in the binary list, the text
// list and the scene's views, whatever order each file uses.
std::vector<ColmapImage> byId(std::vector<ColmapImage> images) {
  std::sort(images.begin(), images.end(), [](auto& a, auto& b) { return a.imageId < b.imageId; });
  return images;
}

// COLMAP's own binary and text output of the same model load identically, and equal the scene
// the model was generated from.
TEST(ColmapReaders, ColmapWrittenFixtureLoadsAlikeInBothForms) {
  const ColmapCameras binCameras = readCamerasBinary(readFile(kFixture / "small-bin" / "cameras.bin"));
  const ColmapCameras txtCameras = readCamerasText(readFile(kFixture / "small-txt" / "cameras.txt"));
  ASSERT_EQ(binCameras.size(), 1u);
  ASSERT_EQ(txtCameras.size(), 1u);
  for (const ColmapCameras* cams : {&binCameras, &txtCameras}) {
    const ColmapCamera& c = cams->at(1);
    EXPECT_EQ(c.model, 1);
    EXPECT_EQ(c.width, 320u);
    EXPECT_EQ(c.height, 240u);
    EXPECT_EQ(c.params, (std::vector<double>{300, 300, 160, 120}));
  }

  const auto binImages = byId(readImagesBinary(readFile(kFixture / "small-bin" / "images.bin")));
  const auto txtImages = byId(readImagesText(readFile(kFixture / "small-txt" / "images.txt")));
  const synthetic::Scene scene = synthetic::makeScene({.views = 4, .points = 60, .seed = 11});
  ASSERT_EQ(binImages.size(), 4u);
  ASSERT_EQ(txtImages.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(binImages[i].imageId, i + 1);
    EXPECT_EQ(binImages[i].name, txtImages[i].name);
    EXPECT_EQ(binImages[i].name, scene.views[i].name);
    EXPECT_EQ(binImages[i].cameraId, 1u);
    for (int k = 0; k < 4; ++k) {
      // Both forms must round to the very same float; the scene's own value is only matched within
      // a tolerance.
      EXPECT_EQ(binImages[i].qvec[k], txtImages[i].qvec[k]);
      EXPECT_NEAR(binImages[i].qvec[k], scene.views[i].qvec[k], 1e-6);
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(binImages[i].tvec[k], txtImages[i].tvec[k]);
      EXPECT_NEAR(binImages[i].tvec[k], scene.views[i].tvec[k], 1e-6);
    }
  }

  const InitialPointCloud binPoints = readPointsBinary(readFile(kFixture / "small-bin" / "points3D.bin"), 1);
  const InitialPointCloud txtPoints = readPointsText(readFile(kFixture / "small-txt" / "points3D.txt"), 1);
  ASSERT_EQ(binPoints.xyz.size(), 180u);
  // COLMAP lists points in its own order; compare as sets of (position, colour).
  auto rows = [](const InitialPointCloud& cloud) {
    // A row joins a position and its colour, so a colour attached to the wrong point still shows
    // up after sorting.
    std::vector<std::array<float, 6>> out;
    for (size_t i = 0; i < cloud.xyz.size() / 3; ++i) {
      out.push_back({cloud.xyz[3 * i], cloud.xyz[3 * i + 1], cloud.xyz[3 * i + 2], cloud.shDc[3 * i],
                     cloud.shDc[3 * i + 1], cloud.shDc[3 * i + 2]});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(rows(binPoints), rows(txtPoints));
  InitialPointCloud truth;
  for (const auto& p : scene.points) {
    for (double v : p.xyz) truth.xyz.push_back(static_cast<float>(v));
    // The mapping from colour byte to coefficient that the readers must apply: 255 gives 0.5 /
    // 0.2820948, about 1.772, and 0 gives the negative of that.
    for (uint8_t c : p.rgb) truth.shDc.push_back(static_cast<float>((c / 255.0 - 0.5) / 0.2820948));
  }
  const auto a = rows(binPoints), b = rows(truth);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[i][k], b[i][k], 1e-5);
  }
}

TEST(ColmapReaders, TextCameraModelsAndFocalTable) {
  struct Case {
    const char* line;
    int32_t model;
    double fx, fy, px, py;
  };
  // The image is 100 by 50 in each case, so a principal point of 40, 20 becomes the fractions 0.4
  // and 0.4. An fy of 80 marks a model whose single focal length serves both axes, while 90 tells
  // fx and fy apart. For fx = 80 the expected fovX is 2 * atan(100 / 160), about 1.117 radians.
  const Case cases[] = {
      {"1 SIMPLE_PINHOLE 100 50 80 40 20", 0, 80, 80, 40, 20},
      {"1 PINHOLE 100 50 80 90 40 20", 1, 80, 90, 40, 20},
      {"1 SIMPLE_RADIAL 100 50 80 40 20 0.1", 2, 80, 80, 40, 20},
      {"1 RADIAL 100 50 80 40 20 0.1 0.2", 3, 80, 80, 40, 20},
      {"1 OPENCV 100 50 80 90 40 20 0 0 0 0", 4, 80, 90, 40, 20},
      {"1 OPENCV_FISHEYE 100 50 80 90 40 20 0 0 0 0", 5, 80, 90, 40, 20},
      {"1 FULL_OPENCV 100 50 80 90 40 20 0 0 0 0 0 0 0 0", 6, 80, 90, 40, 20},
      {"1 FOV 100 50 80 90 40 20 0.5", 7, 80, 90, 40, 20},
      {"1 SIMPLE_RADIAL_FISHEYE 100 50 80 40 20 0.1", 8, 80, 80, 40, 20},
      {"1 RADIAL_FISHEYE 100 50 80 40 20 0.1 0.2", 9, 80, 80, 40, 20},
      {"1 THIN_PRISM_FISHEYE 100 50 80 90 40 20 0 0 0 0 0 0 0 0", 10, 80, 90, 40, 20},
  };
  for (const Case& c : cases) {
    const ColmapCameras cams = readCamerasText(std::string("# comment\n\n") + c.line + "\n");
    ASSERT_EQ(cams.size(), 1u) << c.line;
    EXPECT_EQ(cams.at(1).model, c.model) << c.line;
    const Camera cam = cameraFromColmap(cams.at(1), ColmapImage{});
    EXPECT_DOUBLE_EQ(cam.fovX, 2 * std::atan(100 / (2 * c.fx))) << c.line;
    EXPECT_DOUBLE_EQ(cam.fovY, 2 * std::atan(50 / (2 * c.fy))) << c.line;
    EXPECT_FLOAT_EQ(cam.cx, static_cast<float>(c.px / 100)) << c.line;
    EXPECT_FLOAT_EQ(cam.cy, static_cast<float>(c.py / 50)) << c.line;
  }
  // A name COLMAP does not define is refused instead of being read as a pinhole.
  EXPECT_EQ(errorOf([] { readCamerasText("1 FISHEYE_X 100 50 1 2 3 4\n"); }),
            "Unsupported COLMAP camera model FISHEYE_X");
  // A later line with the same identifier replaces the earlier camera.
  EXPECT_EQ(readCamerasText("3 PINHOLE 1 1 1 1 0 0\n3 SIMPLE_PINHOLE 2 2 1 1 1\n").at(3).model, 0);
  // Too few parameters for the model fails when the camera is used.
  const ColmapCameras shortCam = readCamerasText("1 PINHOLE 100 50 80 90 x\n");
  // Parsing stops at the x, which leaves 80 and 90. The reader accepts that; the conversion is
  // what refuses a PINHOLE with two of its four parameters.
  EXPECT_EQ(shortCam.at(1).params.size(), 2u);
  EXPECT_NE(errorOf([&] { cameraFromColmap(shortCam.at(1), ColmapImage{}); }).find("needs at least 4"),
            std::string::npos);
}

TEST(ColmapReaders, BinaryCountsAreCheckedAgainstTheBytes) {
  const std::string eof = "Unexpected EOF while reading binary COLMAP file";
  std::string hugeCameras;
  // A count of 2^64 - 1 with nothing behind it must be refused before memory is reserved for it.
  put<uint64_t>(hugeCameras, ~0ull);
  EXPECT_EQ(errorOf([&] { readCamerasBinary(hugeCameras); }), eof);
  EXPECT_EQ(errorOf([&] { readImagesBinary(hugeCameras); }), eof);
  EXPECT_EQ(errorOf([&] { readPointsBinary(hugeCameras, 1); }), eof);
  EXPECT_EQ(errorOf([] { readCamerasBinary("abc"); }), eof);

  std::string badModel;
  // The record is a count (8 bytes), a camera identifier (4), the model (4), then zeros for width
  // and height. Model 11 is the first past the table, whose last index is 10; overwriting the four
  // bytes at offset 12 below turns it into -1 and tests the lower bound.
  put<uint64_t>(badModel, 1);
  put<uint32_t>(badModel, 1);
  put<int32_t>(badModel, 11);
  badModel += std::string(16, '\0');
  EXPECT_EQ(errorOf([&] { readCamerasBinary(badModel); }), "Unsupported COLMAP camera model id 11");
  std::memset(badModel.data() + 12, 0xFF, 4);
  EXPECT_EQ(errorOf([&] { readCamerasBinary(badModel); }), "Unsupported COLMAP camera model id -1");

  // Builds an images file with one image: count, identifier, rotation and translation as seven
  // doubles, camera identifier, name, number of 2D points and 24 bytes of point data. The caller
  // picks the claimed number of points, so it can disagree with the bytes present.
  auto image = [](uint64_t points2D, bool terminated) {
    std::string out;
    put<uint64_t>(out, 1);
    put<uint32_t>(out, 5);
    for (double v : {0.0, 0.0, 0.0, 2.0, 1.0, 2.0, 3.0}) put<double>(out, v);
    put<uint32_t>(out, 1);
    out += "a.jpg";
    if (!terminated) return out + std::string(40, 'x');
    out.push_back('\0');
    put<uint64_t>(out, points2D);
    out += std::string(24, '\0');  // room for exactly one 2D point
    return out;
  };
  const auto ok = readImagesBinary(image(1, true));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].name, "a.jpg");
  EXPECT_EQ(ok[0].qvec[3], 1.0f);  // (0,0,0,2) normalised
  EXPECT_EQ(errorOf([&] { readImagesBinary(image(2, true)); }), eof);
  // 2^62 points of 24 bytes come to 3 * 2^65, which wraps to 0 in 64 bits, so a check on the plain
  // product would let this count through.
  EXPECT_EQ(errorOf([&] { readImagesBinary(image(1ull << 62, true)); }), eof);
  EXPECT_EQ(errorOf([&] { readImagesBinary(image(0, false)); }), "Unexpected EOF while reading binary string");

  std::string track;
  put<uint64_t>(track, 1);
  put<uint64_t>(track, 9);
  for (double v : {1.0, 2.0, 3.0}) put<double>(track, v);
  track += "\xff\x00\x80";
  put<double>(track, 0.5);
  put<uint64_t>(track, 1ull << 61);
  EXPECT_EQ(errorOf([&] { readPointsBinary(track, 1); }), eof);
}

TEST(ColmapReaders, TextImagesAndPoints) {
  const std::string images =
      "# header\n\n"
      "1 1 0 0 0 1 2 3 2 b.jpg\n"
      "\n"                                    // an empty 2D points line is still that image's line
      "2 0 0 0 0 0 0 0 1 a.jpg\n"             // zero quaternion: identity
      "10 20 1 # not an image line\n"
      "3 1 0 0 x 0 0 0 1 c.jpg\n"             // a field fails: no name, dropped
      "4 1 0 0 0 0 0 0 1 d.jpg\n";
  // Lines are taken in pairs, an image line and its 2D points line. The dropped c.jpg still uses
  // up the line after it, so d.jpg is taken for its points and two images come back.
  const auto read = readImagesText(images);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "b.jpg");
  EXPECT_EQ(read[0].cameraId, 2u);
  EXPECT_EQ(read[0].tvec[2], 3.0f);
  EXPECT_EQ(read[1].name, "a.jpg");
  EXPECT_EQ(read[1].qvec[0], 1.0f);

  const std::string points = "# c\n1 0 0 0 255 0 0 0.1 1 2\n\n2 1 1 1 0 255 0 0.1\n3 2 2 2 0 0 255\n4 3 3 3 1 1 1\n";
  // Comment and blank lines do not advance the index, so the four points are 0 to 3 and a step of
  // 2 keeps 0 and 2. The lines also vary in what follows the colour: an error and a track, an
  // error alone, or nothing.
  const InitialPointCloud every2 = readPointsText(points, 2);
  EXPECT_EQ(every2.xyz, (std::vector<float>{0, 0, 0, 2, 2, 2}));
  EXPECT_NEAR(every2.shDc[0], 0.5f / 0.2820948f, 1e-6);
  EXPECT_EQ(readPointsText(points, 0).xyz.size(), 12u);  // a step of 0 keeps every point
  EXPECT_TRUE(readPointsText("# none\n", 1).xyz.empty());
}

TEST(CameraFromColmap, MatchesTheWorldToCameraTransform) {
  const synthetic::Scene scene = synthetic::makeScene({.views = 5, .points = 20});
  ColmapCamera cam{320, 240, {300, 300, 160, 120}, 1};
  for (const synthetic::View& v : scene.views) {
    ColmapImage image;
    for (int k = 0; k < 4; ++k) image.qvec[k] = static_cast<float>(v.qvec[k]);
    for (int k = 0; k < 3; ++k) image.tvec[k] = static_cast<float>(v.tvec[k]);
    const Camera camera = cameraFromColmap(cam, image);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((&camera.position.x)[k], v.centre[k], 1e-5);
    for (const auto& p : scene.points) {
      const Vec3 q = camera.worldToCamera({static_cast<float>(p.xyz[0]), static_cast<float>(p.xyz[1]),
                                           static_cast<float>(p.xyz[2])});
      for (size_t t = 0; t < p.track.size(); ++t) {
        // A track entry is an image identifier and an index into that image's 2D points.
        // Identifiers start at 1, so the view at position 0 has identifier 1; v must stay a
        // reference into scene.views for the subtraction to work.
        if (p.track[t].first != static_cast<uint32_t>(&v - scene.views.data() + 1)) continue;
        const auto& pixel = v.points2D[p.track[t].second];
        EXPECT_NEAR(camera.cx * 320 + 300 * q.x / q.z, pixel[0], 1e-3);
        EXPECT_NEAR(camera.cy * 240 + 300 * q.y / q.z, pixel[1], 1e-3);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
