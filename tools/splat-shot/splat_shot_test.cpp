// splat-shot: its options, the order it draws in, and a .splat file through the whole path to
// a PNG.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "app/formats/dot_splat_record.h"
#include "app/formats/reader_bombs_test_support.h"
#include "app/rad/rad_test_file.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/splat/pack_splat.h"
#include "app/test-scenes/ball_ply.h"
#include "tools/splat-shot/splat_shot.h"
#include "platform/compute/device.h"

namespace nimbrel {
namespace {

TEST(SplatShotOptions, ParsesAndRefuses) {
  std::string error;
  auto options = parseShotOptions({"a.splat", "out.png", "--size", "320x200", "--quality", "5",
                                   "--camera", "0,0,5,0,0.5,0"},
                                  error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->file, "a.splat");
  EXPECT_EQ(options->output, "out.png");
  EXPECT_EQ(options->width, 320);
  EXPECT_EQ(options->height, 200);
  EXPECT_EQ(options->quality, 5);
  EXPECT_EQ(options->eye, (Vec3{0, 0, 5}));
  EXPECT_EQ(options->target, (Vec3{0, 0.5f, 0}));
  EXPECT_EQ(options->up, (Vec3{0, -1, 0}));
  options = parseShotOptions({"a.ply", "out.png", "--camera", "0,0,5,0,0,0,0,0,1"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->up, (Vec3{0, 0, 1}));
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"a.splat"}, {"a.splat", "b.png", "c"}, {"a.splat", "b.png", "--size", "12"},
        {"a.splat", "b.png", "--size", "0x10"}, {"a.splat", "b.png", "--size", "10x10px"},
        {"a.splat", "b.png", "--camera", "1,2,3"}, {"a.splat", "b.png", "--camera", "1,2,3,4,5,x"},
        {"a.splat", "b.png", "--camera", "1,2,3,4,5,6,7,8"},
        {"a.splat", "b.png", "--fast"}, {"a.splat", "b.png", "--quality"}}) {
    EXPECT_FALSE(parseShotOptions(bad, error)) << bad.back();
    EXPECT_FALSE(error.empty());
  }
}

TEST(SplatShotOrder, FarthestFirstWithoutThoseBehindTheCamera) {
  std::vector<Splat> splats(4);
  const float z[] = {1, -3, 7, 2};  // the camera at z = 5 looks towards -z
  for (int i = 0; i < 4; ++i) splats[i].position[2] = z[i];
  const auto order = backToFrontOrder(splats, lookAt({0, 0, 5}, {0, 0, 0}, {0, -1, 0}));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].index, 1u);
  EXPECT_EQ(order[1].index, 0u);
  EXPECT_EQ(order[2].index, 3u);
}

void writeRecord(std::ofstream& out, std::array<float, 3> p, float scale, std::array<std::uint8_t, 4> rgba) {
  const float f[6] = {p[0], p[1], p[2], scale, scale, scale};
  out.write(reinterpret_cast<const char*>(f), sizeof f);
  out.write(reinterpret_cast<const char*>(rgba.data()), 4);
  const std::uint8_t rotation[4] = {255, 128, 128, 128};
  out.write(reinterpret_cast<const char*>(rotation), 4);
}

// A red splat to the left of a green one (as the camera sees them), on the scene's sky.
// Without --camera a shot shows what the app's window shows once its camera has come to rest: the
// window's per-frame update, run from a fresh camera after the load's mode change, ends at the
// shot's pose, for an orbited scene and for one large enough to open in head-turn mode.
TEST(SplatShot, TheStartViewIsTheOneTheWindowSettlesOn) {
  for (const std::int64_t splats : {std::int64_t{2}, std::int64_t{3'000'000}}) {
    SCOPED_TRACE(splats);
    CameraState window;
    setCameraRotationMode(window, sceneCameraMode(splats));
    for (int frame = 1; frame <= 4000; ++frame) updateCamera(window, {}, frame / 60.0);
    const CameraState shot = shotStartCamera(splats);
    EXPECT_EQ(shot.cameraRotationMode, window.cameraRotationMode);
    const CameraPose expected = cameraPose(window), actual = cameraPose(shot);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(actual.view.m[i], expected.view.m[i], 1e-4) << i;
    for (const auto& [a, e] : {std::pair{actual.eye, expected.eye}, std::pair{actual.target, expected.target}}) {
      EXPECT_NEAR(a.x, e.x, 1e-4);
      EXPECT_NEAR(a.y, e.y, 1e-4);
      EXPECT_NEAR(a.z, e.z, 1e-4);
    }
  }
}

TEST(SplatShot, WritesTheFrameOfASplatFile) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "two.splat";
  {
    std::ofstream out(file, std::ios::binary);
    writeRecord(out, {0.8f, 0, 0}, 0.25f, {255, 0, 0, 255});
    writeRecord(out, {-0.8f, 0, 0}, 0.25f, {0, 255, 0, 255});
  }
  ShotOptions options;
  options.file = file.string();
  options.output = (dir / "two.png").string();
  options.width = 160;
  options.height = 100;
  options.eye = Vec3{0, 0, 4};
  options.target = Vec3{0, 0, 0};
  std::filesystem::remove(options.output);
  ASSERT_EQ(runSplatShot(options), 0);
  const QImage image(QString::fromStdString(options.output));
  ASSERT_EQ(image.size(), QSize(160, 100));
  // With up = -y the camera's right is -x: the splat at x = +0.8 shows on the left, 0.8 / 4 of
  // the 65-pixel focal length from the centre.
  const QColor left = image.pixelColor(67, 50), right = image.pixelColor(93, 50);
  EXPECT_GT(left.red(), 180);
  EXPECT_LT(left.green(), 80);
  EXPECT_GT(right.green(), 180);
  EXPECT_LT(right.red(), 80);
}

// The difference of two pictures of one size inside the disk of `radius` pixels about the centre:
// the mean over the pixels' channels, and the share of pixels where some channel differs by more
// than 32 levels.
struct PictureDifference {
  double mean = 0;
  double farPixels = 0;
};

PictureDifference differenceInDisk(const QImage& a, const QImage& b, int radius) {
  PictureDifference d;
  int pixels = 0;
  const int cx = a.width() / 2, cy = a.height() / 2;
  for (int y = cy - radius; y <= cy + radius; ++y) {
    for (int x = cx - radius; x <= cx + radius; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      const int dr = std::abs(p.red() - q.red()), dg = std::abs(p.green() - q.green()), db = std::abs(p.blue() - q.blue());
      d.mean += (dr + dg + db) / 3.0;
      if (std::max({dr, dg, db}) > 32) d.farPixels += 1;
      ++pixels;
    }
  }
  d.mean /= pixels;
  d.farPixels /= pixels;
  return d;
}

// The shot of `file` from (0, 0, 6) towards the origin, written as `name`.png in the test's folder
// (streamed through `radPages` pages when set); 200 x 160 unless `size` says otherwise.
QImage shootView(const std::filesystem::path& file, const std::string& name, std::optional<int> radPages = {},
                 QSize size = QSize(200, 160), int quality = 3) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  ShotOptions options;
  options.file = file.string();
  options.output = (dir / (name + ".png")).string();
  options.width = size.width();
  options.height = size.height();
  options.quality = quality;
  options.eye = Vec3{0, 0, 6};
  options.target = Vec3{0, 0, 0};
  options.radPages = radPages;
  std::filesystem::remove(options.output);
  EXPECT_EQ(runSplatShot(options), 0) << name;
  return QImage(QString::fromStdString(options.output)).convertToFormat(QImage::Format_RGB32);
}

// Checks `picture` against `reference` inside the ball (28 pixels at 200 x 160, inside its outline
// at this camera), by the bounds every format meets.
void expectLikeTheReference(const QImage& picture, const QImage& reference, const std::string& name) {
  const int ballRadius = 28 * picture.height() / 160;
  ASSERT_EQ(picture.size(), reference.size()) << name;
  const PictureDifference d = differenceInDisk(picture, reference, ballRadius);
  std::cout << name << ": mean difference " << d.mean << ", pixels off by more than 32: " << d.farPixels * 100
            << "%\n";
  EXPECT_LT(d.mean, 3.0) << name;
  EXPECT_LT(d.farPixels, 0.01) << name;
}

// One scene written as PLY, compressed PLY, SPZ, SOG, KSplat and .splat (testdata/formats/view.*)
// draws alike from every file. Compared is the disk the ball of splats covers: the sky around it
// is made from the splats in file order, and the outside converter reorders the splats of its
// compressed PLY and SOG files, so their skies differ (by about 7 levels on average over the
// whole picture). Inside the disk the lossy formats quantise positions, scales, rotations and
// colours; measured mean differences (of 255): compressed PLY 0.75, SOG 0.66, SPZ 0.59, .splat
// 0.19, KSplat 0.17, with no pixel off by more than 32 levels. An SPZ decode with red and blue
// swapped measures 20, with 39% of the pixels off by more than 32.
TEST(SplatShot, EveryFormatOfOneSceneDrawsTheSamePicture) {
  const std::filesystem::path fixtures = std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats";
  const QImage reference = shootView(fixtures / "view.ply", "view.ply");
  ASSERT_EQ(reference.size(), QSize(200, 160));
  for (const char* name : {"view.compressed.ply", "view.spz", "view.sog", "view.ksplat", "view.splat"}) {
    expectLikeTheReference(shootView(fixtures / name, name), reference, name);
  }
}

// A RAD file the app's converter made from a PLY draws as the renderer's LOD cut, read whole and
// streamed through one page, and looks like the PLY's picture by the bounds the formats meet.
TEST(SplatShot, ARADFileMadeFromAPLYDrawsLikeItWholeAndPaged) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path ply = std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats/view.ply";
  const std::filesystem::path rad = dir / "view.rad";
  std::filesystem::remove(rad);
  const std::string convert = std::string(NIMBREL_BIN_DIR) + "/rad-convert '" + ply.string() + "' '" + rad.string() +
                              "' > /dev/null";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const QImage reference = shootView(ply, "view-ply");
  expectLikeTheReference(shootView(rad, "view-rad-whole"), reference, "view-rad-whole");
  expectLikeTheReference(shootView(rad, "view-rad-paged", 1), reference, "view-rad-paged");
}

// A RAD file of four chunks streams through pages as the renderer's paging does. Close enough for
// the cut to reach the leaves (800 x 640, quality 5), every page the view needs held draws like
// the PLY; one page fewer than the chunks keeps the cut coarser where the missing chunk's leaves
// would be (measured: mean difference 2.8, 2% of pixels off by more than 32), so that shot is
// only reported.
TEST(SplatShot, AMultiChunkRADStreamsThroughPagesAndDrawsLikeItsPLY) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path ply = dir / "ball.ply", rad = dir / "ball.rad";
  testing::writeBallPly(ply, 140000);
  std::filesystem::remove(rad);
  const std::string convert = std::string(NIMBREL_BIN_DIR) + "/rad-convert '" + ply.string() + "' '" + rad.string() +
                              "' > /dev/null";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  const QSize size(800, 640);
  const QImage reference = shootView(ply, "ball-ply", std::nullopt, size, 5);
  expectLikeTheReference(shootView(rad, "ball-rad-whole", std::nullopt, size, 5), reference, "ball-rad-whole");
  expectLikeTheReference(shootView(rad, "ball-rad-4-pages", 4, size, 5), reference, "ball-rad-4-pages");
  const QImage fewer = shootView(rad, "ball-rad-3-pages", 3, size, 5);
  ASSERT_EQ(fewer.size(), size);
  const PictureDifference d = differenceInDisk(fewer, reference, 28 * 4);
  std::cout << "ball-rad-3-pages: mean difference " << d.mean << ", pixels off by more than 32: " << d.farPixels * 100
            << "%\n";
}

// A file that would draw nothing, or that is damaged, fails with its reason rather than writing a
// black picture or only "Format not supported.": text named .splat, a .splat that ends inside a
// record, a RAD whose every centre is NaN (read whole and streamed) and a cut RAD under a name
// that says nothing.
TEST(SplatShot, FilesThatCannotDrawFailWithTheirReason) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  std::string text;
  while (text.size() < 32 * 20) text += "these words are no splat scene. ";
  RADTestSplats splats = makeTestSplats(300, 0, true, 6);
  std::vector<std::uint8_t> cut = assembleRADFile(makeTestFile(splats, 128));
  cut.resize(cut.size() - 40);
  std::fill(splats.centers.begin(), splats.centers.end(), std::nanf(""));
  const std::vector<std::uint8_t> nanRAD = assembleRADFile(makeTestFile(splats, 300));  // one chunk, one page
  // A PLY whose every centre is NaN: the decode makes nothing but empty records.
  testing::writeBallPly(dir / "nan.ply", 50);
  std::vector<std::uint8_t> nanPLY;
  {
    std::ifstream in(dir / "nan.ply", std::ios::binary);
    nanPLY.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t body = nanPLY.size() - 50 * 17 * 4;
  for (std::size_t i = 0; i < 50; ++i) {
    const float nan = std::nanf("");
    std::memcpy(&nanPLY[body + i * 17 * 4], &nan, 4);
  }
  // A PLY whose format line has no version: refused as the export refuses it.
  std::vector<std::uint8_t> noVersion;
  {
    std::ifstream in(dir / "nan.ply", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string format = "format binary_little_endian 1.0";
    bytes.replace(bytes.find(format), format.size(), "format binary_little_endian");
    noVersion.assign(bytes.begin(), bytes.end());
  }
  // One centre of 50 not a number: that splat is left out as the viewer leaves it out, and the
  // rest is drawn (rad-convert still refuses to copy such a file).
  RADTestSplats oneNaN = makeTestSplats(50, 0, true, 6);
  oneNaN.centers[3 * 17 + 2] = std::nanf("");
  const std::vector<std::uint8_t> oneNaNRAD = assembleRADFile(makeTestFile(oneNaN, 50));
  const struct {
    std::string file;
    std::optional<int> pages;
    std::string reason;
  } cases[] = {
      {write("noversion.ply", noVersion), std::nullopt, "format: format binary_little_endian"},
      {write("nan.ply", nanPLY), std::nullopt,
       "no splat of the file can be drawn: every one has values that are not finite or out of range"},
      {write("text.splat", {text.begin(), text.begin() + 32 * 20}), std::nullopt, kNotDotSplatRecords},
      {write("cut.splat", std::vector<std::uint8_t>(32 * 3 + 8, 0)), std::nullopt,
       "cut.splat is cut short: its last record holds 8 of its 32 bytes."},
      {write("nan.rad", nanRAD), std::nullopt, "RAD: every splat has values that are not finite or beyond 1e9"},
      {write("nan.rad", nanRAD), 1, "RAD: every splat has values that are not finite or beyond 1e9"},
      {write("cut.bin", cut), std::nullopt,
       "RAD: chunk out of range: the file is cut short: its header declares " + std::to_string(cut.size() + 40) +
           " bytes, the file holds " + std::to_string(cut.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ShotOptions options;
    options.file = c.file;
    options.output = (dir / "nothing.png").string();
    options.radPages = c.pages;
    std::filesystem::remove(options.output);
    ::testing::internal::CaptureStdout();
    const int status = runSplatShot(options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Error loading splats: " + c.reason + "\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(options.output));
  }
  for (const std::optional<int> pages : {std::optional<int>(), std::optional<int>(1)}) {
    ShotOptions options;
    options.file = write("one-nan.rad", oneNaNRAD);
    options.output = (dir / "one-nan.png").string();
    options.radPages = pages;
    std::filesystem::remove(options.output);
    EXPECT_EQ(runSplatShot(options), 0) << (pages ? "paged" : "whole");
    EXPECT_TRUE(std::filesystem::exists(options.output));
  }
}

// What a program prints when it runs on `file` (its standard output and error together).
std::string programOutput(const std::string& program, const std::filesystem::path& file, const std::string& rest) {
  const std::string command =
      std::string(NIMBREL_BIN_DIR) + "/" + program + " '" + file.string() + "' " + rest + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// A file cut short or empty gets one reason from every program that reads it: the viewer's load
// (splat-shot, whole and paged), splat-dump and rad-convert.
TEST(SplatShot, ACutOrEmptyFileGetsTheReasonEveryProgramGives) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  };
  const std::vector<std::uint8_t> whole = assembleRADFile(makeTestFile(makeTestSplats(300, 0, true, 6), 128));
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  std::vector<std::uint8_t> ksplat;
  {
    std::ifstream in(std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata/formats/view.ksplat", std::ios::binary);
    ksplat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(ksplat.size(), 4096u);
  ksplat.resize(1000);
  const struct {
    std::filesystem::path file;
    std::string reason;
  } cases[] = {
      {write("cut-short.rad", cut), "the file is cut short: its header declares " + std::to_string(whole.size()) +
                                         " bytes, the file holds " + std::to_string(cut.size())},
      {write("empty.rad", {}), "RAD: failed to read metadata: the file is empty"},
      {write("cut-short.ksplat", ksplat),
       "KSplat: file too small: the file is cut short: it holds 1000 bytes, fewer than the 4096 of its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    for (const std::optional<int> pages : {std::optional<int>(), std::optional<int>(1)}) {
      if (pages && c.file.extension() != ".rad") continue;
      ShotOptions options;
      options.file = c.file.string();
      options.output = (dir / "nothing.png").string();
      options.radPages = pages;
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(runSplatShot(options), 1);
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find(c.reason + "\n"), std::string::npos) << "splat-shot: " << out;
    }
    const std::string dumped = programOutput("splat-dump", c.file, "");
    EXPECT_NE(dumped.find(c.reason + "\n"), std::string::npos) << "splat-dump: " << dumped;
    const std::string converted = programOutput("rad-convert", c.file, "'" + (dir / "converted.rad").string() + "'");
    EXPECT_NE(converted.find(c.reason), std::string::npos) << "rad-convert: " << converted;
  }
}

// Splats that are all there but all transparent, as in an SPZ of zeros, are a scene: the shot
// draws it as nothing in front of a black sky (the sky weighs the splats' colours by their
// opacity) and succeeds, rather than failing like a file of damaged values.
TEST(SplatShot, ASceneOfTransparentSplatsDrawsAnEmptyPicture) {
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "splat-shot-test";
  std::filesystem::create_directories(dir);
  const bombs::Bytes zeros = bombs::zeroSPZ(5000, 3);
  std::ofstream(dir / "zeros.spz", std::ios::binary)
      .write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size()));
  ShotOptions options;
  options.file = (dir / "zeros.spz").string();
  options.output = (dir / "zeros.png").string();
  options.width = 64;
  options.height = 48;
  std::filesystem::remove(options.output);
  ::testing::internal::CaptureStdout();
  const int status = runSplatShot(options);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("(5000 splats, "), std::string::npos) << out;
  const QImage image = QImage(QString::fromStdString(options.output)).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(64, 48));
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(0, 0, 0)) << x << ", " << y;
  }
}

TEST(SplatShot, UnsupportedFormatFails) {
  ShotOptions options;
  options.file = "scene.obj";
  options.output = "/nonexistent/out.png";
  EXPECT_EQ(runSplatShot(options), 1);
}

// A FIFO with no writer is refused by the load at once; waiting on it would hang this test.
TEST(SplatShot, FifoFailsWithoutWaiting) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("splat-shot-fifo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const char* name : {"scene.ply", "scene.rad", "scene.spz", "scene.sog", "scene"}) {
    const std::filesystem::path path = folder / name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    ShotOptions options;
    options.file = path.string();
    options.output = (folder / "out.png").string();
    EXPECT_EQ(runSplatShot(options), 1) << name;
    EXPECT_FALSE(std::filesystem::exists(folder / "out.png")) << name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  nimbrel::setShaderLibraryPath(std::filesystem::path(NIMBREL_BIN_DIR) / "shaders/NimbrelStudioShaders.cl");
  // The OpenCL driver sets variables of its own when it first lists its devices: here, before any
  // thread, as the app does.
  static_cast<void>(compute::chooseDevice());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
