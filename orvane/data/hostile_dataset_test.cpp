// Datasets made to hurt: cameras that cannot describe a picture, values beyond the float range,
// names that leave the dataset, links out of it, files far larger than their kind, image headers
// that declare huge pictures. Each ends with a message naming the cause, or loads as a real file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include "orvane/data/camera_check.h"
#include "orvane/data/colmap.h"
#include "orvane/data/dataset.h"
#include "orvane/data/dataset_file.h"
#include "orvane/data/image_io.h"
#include "orvane/data/json.h"
#include "orvane/data/nerfstudio.h"
#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"
#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
using imagedecode::testing::jpegFrame;
using imagedecode::testing::pngHeader;

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

Dataset quietLoad(const fs::path& path) {
  std::ostringstream lines;
  return loadDataset(path, {}, lines);
}

// A text model of one image "a.jpg" with the given camera line and image pose.
void writeModel(const fs::path& root, const std::string& cameraLine, const std::string& pose = "1 0 0 0 0 0 0") {
  writeFile(root / "sparse/0/cameras.txt", cameraLine + "\n");
  writeFile(root / "sparse/0/images.txt", "1 " + pose + " 1 a.jpg\n\n");
  writeFile(root / "images/a.jpg", "");
}

TEST(HostileColmap, CamerasFollowTheNerfstudioRule) {
  const struct {
    std::string camera;
    std::string pose;
    std::string message;
  } cases[] = {
      {"1 PINHOLE 100 50 0 80 50 25", "", "COLMAP camera of image a.jpg has an invalid focal length: fx 0, fy 80"},
      {"1 PINHOLE 100 50 -80 0 50 25", "", "COLMAP camera of image a.jpg has an invalid focal length: fx -80, fy 0"},
      {"1 PINHOLE 100 50 nan 80 50 25", "", "COLMAP camera of image a.jpg has an invalid focal length: fx nan, fy 80"},
      {"1 SIMPLE_PINHOLE 100 50 inf 50 25", "", "COLMAP camera of image a.jpg has an invalid focal length: fx inf, fy inf"},
      {"1 PINHOLE 0 50 80 80 50 25", "", "COLMAP camera of image a.jpg has an invalid image size: 0 x 50"},
      {"1 PINHOLE 100 0 80 80 50 25", "", "COLMAP camera of image a.jpg has an invalid image size: 100 x 0"},
      {"1 PINHOLE 100 50 80 80 1e300 25", "", "COLMAP camera of image a.jpg has an invalid principal point: cx 1e+300, cy 25"},
      {"1 PINHOLE 99999999999999999999999 50 80 80 50 25", "",
       "CAMERAS: COLMAP camera 1 has an invalid width: 99999999999999999999999"},
      {"1 PINHOLE 100 -5 80 80 50 25", "", "CAMERAS: COLMAP camera 1 has an invalid height: -5"},
      {"1 PINHOLE 100 50 1e-300 80 50 25", "",
       "Camera of image a.jpg is not usable: its field of view is not between 0 and 180 degrees"},
      {"1 PINHOLE 100 50 80 80 50 25", "1 0 0 0 1e300 0 0", "COLMAP image a.jpg has a pose that is not finite as a 32-bit float"},
      {"1 PINHOLE 100 50 80 80 50 25", "nan 0 0 0 0 0 0", "COLMAP image a.jpg has a pose that is not finite as a 32-bit float"},
      {"1 PINHOLE 100 50 80 80 50 25", "1 0 0 0 1e400 0 0", "COLMAP image a.jpg has a pose that is not finite as a 32-bit float"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeModel(dir.path(), c.camera, c.pose.empty() ? "1 0 0 0 0 0 0" : c.pose);
    // What the cameras file's reader finds follows the file's name; a camera is named by its image.
    std::string message = c.message;
    if (message.starts_with("CAMERAS")) {
      message.replace(0, 7, "COLMAP cameras file " + (dir / "sparse/0/cameras.txt").string());
    }
    EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), message) << c.camera << " / " << c.pose;
  }
}

TEST(HostileColmap, BinaryCameraWithNonFiniteFocalIsRefused) {
  std::string cameras;
  put<uint64_t>(cameras, 1);
  put<uint32_t>(cameras, 1);
  put<int32_t>(cameras, 1);  // PINHOLE
  put<uint64_t>(cameras, 64);
  put<uint64_t>(cameras, 48);
  for (double p : {std::nan(""), 50.0, 32.0, 24.0}) put(cameras, p);
  std::string images;
  put<uint64_t>(images, 1);
  put<uint32_t>(images, 1);
  for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) put(images, v);
  put<uint32_t>(images, 1);
  images += "a.jpg";
  images.push_back('\0');
  put<uint64_t>(images, 0);
  TempDir dir;
  writeFile(dir / "sparse/0/cameras.bin", cameras);
  writeFile(dir / "sparse/0/images.bin", images);
  writeFile(dir / "images/a.jpg", "");
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }),
            "COLMAP camera of image a.jpg has an invalid focal length: fx nan, fy 50");
}

TEST(HostileColmap, NonFinitePointsAreDroppedAndCounted) {
  std::string points;
  const double values[][3] = {{1, 2, 3}, {NAN, 0, 0}, {0, INFINITY, 0}, {0, 0, 1e300}, {4, 5, 6}};
  put<uint64_t>(points, 5);
  for (const auto& xyz : values) {
    put<uint64_t>(points, 7);
    for (double v : xyz) put(points, v);
    points += "\x80\x80\x80";
    put<double>(points, 0.5);
    put<uint64_t>(points, 0);
  }
  const InitialPointCloud binary = readPointsBinary(points, 1);
  EXPECT_EQ(binary.xyz, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(binary.shDc.size(), 6u);
  EXPECT_EQ(binary.nonFiniteDropped, 3u);
  const InitialPointCloud text =
      readPointsText("1 1 2 3 0 0 0\n2 nan 0 0 0 0 0\n3 0 0 1e300 0 0 0\n4 4 5 6 0 0 0\n5 -inf 0 0 0 0 0\n6 0 1e999 0 0 0 0\n", 1);
  EXPECT_EQ(text.xyz, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(text.nonFiniteDropped, 4u);

  TempDir dir;
  writeModel(dir.path(), "1 PINHOLE 100 50 80 80 50 25");
  writeFile(dir / "sparse/0/points3D.txt", "1 1 2 3 0 0 0\n2 0 0 1e300 0 0 0\n");
  const Dataset d = quietLoad(dir.path());
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"Dropped 1 COLMAP points whose coordinates are not finite"}));
  EXPECT_EQ(d.points->xyz.size(), 3u);
}

TEST(HostileColmap, LongNamesAreCutInWarnings) {
  TempDir dir;
  const std::string longName(100000, 'x');
  writeFile(dir / "sparse/0/cameras.txt", "1 PINHOLE 100 50 80 80 50 25\n");
  writeFile(dir / "sparse/0/images.txt", "1 1 0 0 0 0 0 0 1 a.jpg\n\n2 1 0 0 0 0 0 0 1 " + longName + "\n\n");
  writeFile(dir / "images/a.jpg", "");
  const Dataset d = quietLoad(dir.path());
  ASSERT_EQ(d.warnings.size(), 1u);
  EXPECT_LT(d.warnings[0].size(), 300u);
  EXPECT_NE(d.warnings[0].find("\xE2\x80\xA6"), std::string::npos);
  // A binary name with no end within a path's length is a damaged file.
  std::string images;
  put<uint64_t>(images, 1);
  put<uint32_t>(images, 1);
  for (int i = 0; i < 7; ++i) put<double>(images, 0);
  put<uint32_t>(images, 1);
  images += std::string(5000, 'n');
  EXPECT_EQ(errorOf([&] { readImagesBinary(images); }), "COLMAP image name longer than 4096 bytes");
}

TEST(HostileColmap, ImageCountsBeyondAnyReconstructionAreRefused) {
  // 1,000,001 images of the smallest record, most of them never written: the file is sparse.
  TempDir dir;
  const std::string path = (dir / "images.bin").string();
  std::string head;
  put<uint64_t>(head, kMaxColmapImages + 1);
  writeFile(path, head);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + 73 * (kMaxColmapImages + 1))), 0);
  DatasetFile file(path, kColmapModelFileLimit, "COLMAP images file");
  EXPECT_EQ(errorOf([&] { readImagesBinaryFile(file); }),
            "COLMAP images file declares 1000001 images, more than the 1000000 the trainer takes");
}

// An images file of `images` records whose names and 2D points cross the reader's window edges.
std::string imagesBinary(uint32_t images, uint64_t points) {
  std::string out;
  put<uint64_t>(out, images);
  for (uint32_t i = 0; i < images; ++i) {
    put<uint32_t>(out, i + 1);
    for (double v : {1.0, 0.0, 0.0, 0.0, 0.5 * i, 2.0, -1.0}) put<double>(out, v);
    put<uint32_t>(out, 1);
    out += "image_" + std::string(i % 3000, 'n') + std::to_string(i) + ".png";
    out += '\0';
    put<uint64_t>(out, points + i);
    out.append(24 * (points + i), '\x7');
  }
  return out;
}

std::string pointsBinary(uint64_t points) {
  std::string out;
  put<uint64_t>(out, points);
  for (uint64_t i = 0; i < points; ++i) {
    put<uint64_t>(out, i);
    for (double v : {1.0 * i, 2.0, 3.0}) put<double>(out, v);
    out += "\x10\x20\x30";
    put<double>(out, 0.5);
    put<uint64_t>(out, i % 7);
    out.append(8 * (i % 7), '\x1');
  }
  return out;
}

TEST(HostileFiles, ModelFilesReadInPiecesGiveWhatTheWholeBytesGive) {
  TempDir dir;
  const std::string images = imagesBinary(600, 900);  // about 13 MB: many refills of the window
  const std::string points = pointsBinary(60000);
  writeFile(dir / "images.bin", images);
  writeFile(dir / "points3D.bin", points);
  DatasetFile imagesFile(dir / "images.bin", kColmapModelFileLimit, "COLMAP images file");
  const auto streamed = readImagesBinaryFile(imagesFile);
  const auto whole = readImagesBinary(images);
  ASSERT_EQ(streamed.size(), 600u);
  ASSERT_EQ(whole.size(), 600u);
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(streamed[i].name, whole[i].name) << i;
    EXPECT_EQ(streamed[i].tvec[0], whole[i].tvec[0]) << i;
  }
  DatasetFile pointsFile(dir / "points3D.bin", kColmapModelFileLimit, "COLMAP points3D file");
  const InitialPointCloud cloud = readPointsBinaryFile(pointsFile, 3);
  EXPECT_EQ(cloud.xyz, readPointsBinary(points, 3).xyz);
  EXPECT_EQ(cloud.xyz.size(), 3u * 20000);
}

// A file cut short after the trainer sized it: what a mapping of it would have turned into a bus
// error is an error that names the file.
TEST(HostileFiles, AFileCutShortWhileItIsReadIsNamed) {
  TempDir dir;
  const std::string images = imagesBinary(2, 100000);  // the first record alone passes the window
  const auto firstRecord = static_cast<off_t>(imagesBinary(1, 100000).size());
  struct Case {
    const char* name;
    std::string content;
    off_t cutTo;
    std::string kind;
    std::function<void(DatasetFile&)> read;
  } cases[] = {
      {"images.bin", images, firstRecord, "COLMAP images file", [](DatasetFile& f) { readImagesBinaryFile(f); }},
      {"points3D.bin", pointsBinary(1000), 20000, "COLMAP points3D file",
       [](DatasetFile& f) { readPointsBinaryFile(f, 1); }},
      {"cameras.txt", "1 PINHOLE 100 50 80 80 50 25\n", 10, "COLMAP cameras file",
       [](DatasetFile& f) { f.readRest(); }},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    writeFile(path, c.content);
    DatasetFile file(path, kColmapModelFileLimit, c.kind);
    ASSERT_EQ(::truncate(path.c_str(), c.cutTo), 0);
    EXPECT_EQ(errorOf([&] { c.read(file); }),
              c.kind + " " + path.string() + " was cut short while it was read (" + std::to_string(c.cutTo) +
                  " of " + std::to_string(c.content.size()) + " bytes)")
        << c.name;
  }
}

// A start PLY of three splats, as the trainer writes it.
std::string threeSplatsPly(const TempDir& dir) {
  SplatData splats;
  for (float x : {1.0f, 2.0f, 3.0f}) {
    splats.transforms.insert(splats.transforms.end(), {x, 0, 5, 1, 0, 0, 0, -3, -3, -3});
    splats.sh.insert(splats.sh.end(), {0.1f, 0.2f, 0.3f});
    splats.opacity.push_back(0.5f);
  }
  writeSplatToPly(dir / "splats.ply", splats);
  return orvane::testing::readFile(dir / "splats.ply");
}

// A dataset file short before the load starts (a copy stopped halfway) ends the load with the
// reader's message after the file's name; a reader whose message names its file already keeps it.
TEST(HostileFiles, AFileShortBeforeTheLoadIsNamed) {
  TempDir scratch;
  std::string cameras;
  put<uint64_t>(cameras, 1);
  put<uint32_t>(cameras, 1);
  put<int32_t>(cameras, 1);  // PINHOLE
  put<uint64_t>(cameras, 64);
  put<uint64_t>(cameras, 48);
  for (double p : {50.0, 50.0, 32.0, 24.0}) put(cameras, p);
  const std::string ply = threeSplatsPly(scratch);
  const std::string plyBody = ply.substr(ply.find("end_header\n") + 11);
  const std::string asciiPly = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                               "property float z\nend_header\n1 0 5\n2 0 5\n3 0 5\n";
  const std::string frame = R"({"file_path":"images/a.png","transform_matrix":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
  const std::string transforms = R"({"w":64,"h":48,"fl_x":50,"ply_file_path":"start.ply","frames":[)" + frame + "]}";
  const std::vector<uint32_t> pixels(64 * 48, 0xFF204080u);
  savePngRgba(scratch / "a.png", 64, 48, pixels);
  const std::string png = orvane::testing::readFile(scratch / "a.png");

  const std::map<std::string, std::map<std::string, std::string>> datasets = {
      {"colmap",
       {{"sparse/0/cameras.bin", cameras},
        {"sparse/0/images.bin", imagesBinary(2, 3)},
        {"sparse/0/points3D.bin", pointsBinary(50)},
        {"images/image_0.png", ""},
        {"images/image_n1.png", ""},
        {"init.ply", ply}}},
      {"colmap, ASCII start", {{"sparse/0/cameras.bin", cameras}, {"sparse/0/images.bin", imagesBinary(2, 3)},
                               {"images/image_0.png", ""}, {"images/image_n1.png", ""}, {"init.ply", asciiPly}}},
      {"nerfstudio",
       {{"transforms.json", transforms},
        {"transforms_val.json", R"({"w":64,"h":48,"fl_x":50,"frames":[)" + frame + "]}"},
        {"start.ply", ply},
        {"images/a.png", ""}}},
      {"nerfstudio, sizes from the image",
       {{"transforms.json", R"({"fl_x":50,"frames":[)" + frame + "]}"}, {"images/a.png", png}}},
  };
  const struct {
    const char* dataset;
    const char* file;
    size_t cutTo;
    std::string kind;  // empty: the reader names the file itself
    std::string message;
  } cases[] = {
      {"colmap", "sparse/0/cameras.bin", 40, "COLMAP cameras file", "Unexpected EOF while reading binary COLMAP file"},
      {"colmap", "sparse/0/images.bin", 100, "COLMAP images file", "Unexpected EOF while reading binary COLMAP file"},
      // Inside the second image's name: 8 bytes of count, 156 of the first image, 64 before the name.
      {"colmap", "sparse/0/images.bin", 8 + 156 + 64 + 3, "COLMAP images file",
       "Unexpected EOF while reading binary string"},
      {"colmap", "sparse/0/points3D.bin", 1000, "COLMAP points3D file",
       "Unexpected EOF while reading binary COLMAP file"},
      {"colmap", "init.ply", ply.size() - plyBody.size() + 60, "PLY file", "Unexpected EOF in PLY data"},
      {"colmap", "init.ply", 30, "PLY file", "Unsupported PLY format: binary_little_endia"},
      {"colmap, ASCII start", "init.ply", asciiPly.size() - 6, "PLY file", "Unexpected EOF in ASCII PLY"},
      {"nerfstudio", "transforms.json", 3, "Nerfstudio transforms file", "Unexpected EOF at byte 3"},
      {"nerfstudio", "transforms.json", transforms.size() - 2, "Nerfstudio transforms file", "Expected ',' at byte 152"},
      {"nerfstudio", "transforms_val.json", 20, "Nerfstudio transforms file", "Unexpected EOF at byte 20"},
      {"nerfstudio", "start.ply", 100, "PLY file", "PLY has no vertex element"},
      {"nerfstudio, sizes from the image", "images/a.png", 20, "", "Failed to decode image PATH: its PNG header is cut short"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : datasets.at(c.dataset)) writeFile(dir / name, content);
    ASSERT_EQ(errorOf([&] { quietLoad(dir.path()); }), "") << c.dataset;
    const fs::path path = dir / c.file;
    ASSERT_LT(c.cutTo, fs::file_size(path)) << c.file;
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cutTo)), 0);
    std::string expected = c.message;
    if (const size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path.string());
    if (!c.kind.empty()) expected = c.kind + " " + path.string() + ": " + expected;
    EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), expected)
        << c.dataset << ": " << c.file << " cut to " << c.cutTo;
  }
}

const std::string kFrameStart = R"({"w":4,"h":4,"fl_x":4,"frames":[{"file_path":")";
std::string transforms(const std::string& filePath, const std::string& matrix,
                       const std::string& extra = "") {
  return kFrameStart + filePath + R"(","transform_matrix":)" + matrix + "}]" + extra + "}";
}
const char* kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

TEST(HostileNerfstudio, PosesBeyondTheFloatRangeAreRefused) {
  TempDir dir;
  writeFile(dir / "images/a.png", "");
  const struct {
    std::string matrix;
    std::string message;
  } cases[] = {
      {"[[1,0,0,1e300],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",
       "Nerfstudio transform_matrix of image images/a.png is not finite as a 32-bit float"},
      {"[[1e39,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",
       "Nerfstudio transform_matrix of image images/a.png is not finite as a 32-bit float"},
  };
  const std::string file = "Nerfstudio transforms file " + (dir / "transforms.json").string() + ": ";
  for (const auto& c : cases) {
    writeFile(dir / "transforms.json", transforms("images/a.png", c.matrix));
    EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), file + c.message) << c.matrix;
  }
  writeFile(dir / "transforms.json", R"({"w":4,"h":4,"camera_angle_x":4,"frames":[{"file_path":"images/a.png","transform_matrix":)" +
                                         std::string(kIdentity) + "}]}");
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }),
            file + "Camera of image images/a.png is not usable: its field of view is not between 0 and 180 degrees");
}

TEST(HostileNerfstudio, PathsStayInsideTheDataset) {
  TempDir outside;
  writeFile(outside / "secret.png", "");
  writeFile(outside / "data/images/a.png", "");
  const fs::path root = outside / "data";
  const struct {
    std::string filePath;
    bool kept;
  } cases[] = {
      {"images/a.png", true},
      {"./images/a.png", true},
      {"images/../images/a.png", true},
      {"../secret.png", false},
      {"images/../../secret.png", false},
      {(outside / "secret.png").string(), false},
  };
  for (const auto& c : cases) {
    writeFile(root / "transforms.json", transforms(c.filePath, kIdentity));
    std::vector<std::string> warnings;
    const auto files = scanDatasetFiles(root);
    const auto views = readNerfFrames(json::parse(transforms(c.filePath, kIdentity)), root / "transforms.json", files,
                                      {}, warnings, root);
    EXPECT_EQ(views.size(), c.kept ? 1u : 0u) << c.filePath;
    if (!c.kept) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"Skipped image outside the dataset: " + c.filePath}));
    }
  }
  // The model named by ply_file_path obeys the same rule.
  SplatData model;
  model.transforms = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
  model.sh = {0, 0, 0};
  model.opacity = {0};
  writeSplatToPly(outside / "outside.ply", model);
  for (const std::string& ply : {(outside / "outside.ply").string(), std::string("../outside.ply")}) {
    writeFile(root / "transforms.json", transforms("images/a.png", kIdentity, R"(,"ply_file_path":")" + ply + "\""));
    const Dataset d = quietLoad(root);
    EXPECT_FALSE(d.initSplats) << ply;
    EXPECT_EQ(d.warnings, (std::vector<std::string>{"Skipped init PLY outside the dataset: " + ply}));
  }
}

TEST(CameraCheck, EveryFieldMustBeUsable) {
  const auto reason = [](auto change) {
    Camera camera;
    camera.fovX = camera.fovY = 1.0;
    change(camera);
    return errorOf([&] { requireUsableCamera(camera, "a.png"); });
  };
  EXPECT_EQ(reason([](Camera&) {}), "");
  EXPECT_EQ(reason([](Camera& c) { c.fovY = 0; }),
            "Camera of image a.png is not usable: its field of view is not between 0 and 180 degrees");
  EXPECT_EQ(reason([](Camera& c) { c.fovX = 3.2; }),
            "Camera of image a.png is not usable: its field of view is not between 0 and 180 degrees");
  EXPECT_EQ(reason([](Camera& c) { c.cx = NAN; }), "Camera of image a.png is not usable: its principal point is not finite");
  EXPECT_EQ(reason([](Camera& c) { c.position.z = INFINITY; }),
            "Camera of image a.png is not usable: its position is not finite as a 32-bit float");
  EXPECT_EQ(reason([](Camera& c) { c.rotation[2] = NAN; }),
            "Camera of image a.png is not usable: its rotation is not finite as a 32-bit float");
}

TEST(HostileNerfstudio, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(json::parse("\xEF\xBB\xBF{\"a\":1}").at("a").number(), 1.0);
  EXPECT_EQ(errorOf([] { json::parse("\xEF\xBB\xBF"); }), "Expected JSON value at byte 3");
}

TEST(HostileScan, LinksToFoldersHoldingTheDatasetOrSystemFoldersAreNotWalked) {
  TempDir dir;
  writeModel(dir.path(), "1 PINHOLE 100 50 80 80 50 25");
  TempDir elsewhere;
  writeFile(elsewhere / "b.jpg", "");
  fs::create_directory_symlink("/", dir / "root");
  fs::create_directory_symlink("/proc", dir / "proc");
  fs::create_directory_symlink(dir.path().parent_path(), dir / "up");
  fs::create_directory_symlink(elsewhere.path(), dir / "linked");  // as the app links a run's images in
  fs::create_directory_symlink(dir / "images", dir / "inside");
  std::vector<std::string> warnings;
  const auto files = scanDatasetFiles(dir.path(), &warnings);
  // "inside" leads to a folder already walked, which is not walked twice.
  EXPECT_EQ(files, (std::vector<fs::path>{dir / "images/a.jpg", dir / "linked/b.jpg",
                                          dir / "sparse/0/cameras.txt", dir / "sparse/0/images.txt"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Not following the folder link " + (dir / "proc").string() + ": it leads into a system folder",
                "Not following the folder link " + (dir / "root").string() + ": it leads to a folder that holds the dataset",
                "Not following the folder link " + (dir / "up").string() + ": it leads to a folder that holds the dataset"}));
  const Dataset d = quietLoad(dir.path());
  EXPECT_EQ(d.warnings.size(), 3u);
  EXPECT_EQ(d.train.views.size(), 1u);
}

TEST(HostileFiles, SizesAreWeighedBeforeReading) {
  TempDir dir;
  writeModel(dir.path(), "1 PINHOLE 100 50 80 80 50 25");
  fs::remove(dir / "sparse/0/cameras.txt");
  // A sparse file: its size costs nothing on disk and must cost nothing in memory.
  {
    const std::string path = (dir / "sparse/0/cameras.bin").string();
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 5'000'000'000LL), 0);
  }
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }),
            "COLMAP cameras file " + (dir / "sparse/0/cameras.bin").string() +
                " is 5000000000 bytes, more than the 67108864 bytes such a file may hold");
  fs::remove(dir / "sparse/0/cameras.bin");
  ASSERT_EQ(::mkfifo((dir / "sparse/0/cameras.txt").c_str(), 0600), 0);
  // A FIFO is no file of the dataset: the scan leaves it out.
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), "Format not recognized: expected COLMAP or Nerfstudio dataset");
  EXPECT_EQ(errorOf([&] { DatasetFile((dir / "sparse/0/cameras.txt"), 100, "COLMAP cameras file"); }),
            "COLMAP cameras file " + (dir / "sparse/0/cameras.txt").string() +
                " is not a regular file: it is a FIFO (a named pipe)");
}

// A picture is refused by the count the app refuses it by too (platform/image-decode's
// decode_peak.h), whatever size it is kept at: the file's bytes when the decoder reads them from
// memory (a PNG is read where it lies), and the larger of what the decoder holds for the picture at
// its stored size and, the decoder done, the picture with a copy of it. Every header here declares
// a picture and holds no pixel, so one within the budget goes on to the decoder, which finds none.
TEST(HostileImages, HeadersAndTheDecodeBudget) {
  const std::string transparency("\0\0\0\x06tRNS\0\0\0\0\0\0\0\0\0\0", 18);
  std::string jpeg("\xFF\xD8\xFF\xE0\0\x04xx\xFF\xC0\0\x11\x08\x4E\x20\x4E\x20\x03", 19);
  jpeg += std::string(12, '\0');
  // The decoder passes over a stuffed FF 00 pair before a marker; so must the probe, or the frame
  // after it goes undeclared into the decoder.
  std::string strayBeforeFrame = jpegFrame('\xC0', 30000, 30000, "\x22\x11\x11", 3);
  strayBeforeFrame.insert(2, "\xFF\x00\x00\x07", 4);
  const std::string sequential = jpegFrame('\xC0', 16384, 16384, "\x11\x11\x11", 3);
  const struct {
    const char* name;
    std::string bytes;
    uint32_t maxResolution;
    uint64_t needed;  // 0: within the budget
  } cases[] = {
      // A 16-bit PNG is decoded at a byte a channel.
      {"16-bit RGBA", pngHeader(17000, 17000, 16, 6), 1920, 17000ull * 17000 * (4 + 4)},
      {"16-bit RGBA of 200 megapixels", pngHeader(16320, 12240, 16, 6), 1920, 0},
      {"8-bit RGB, same size", pngHeader(17000, 17000, 8, 2), 1920, 0},
      {"16-bit RGB with transparency", pngHeader(17000, 17000, 16, 2, transparency), 1920,
       17000ull * 17000 * (4 + 4)},
      {"8-bit RGBA at the budget, its file not held", pngHeader(16384, 16384), 1920, 0},
      {"8-bit RGBA just over the budget", pngHeader(16385, 16384), 1920, 16385ull * 16384 * (4 + 4)},
      {"16-bit grey", pngHeader(16384, 16384, 16, 0), 1920, 0},
      {"colour JPEG", jpeg, 1920, 20000ull * 20000 * (3 + 3)},
      {"JPEG frame after stray bytes", strayBeforeFrame, 1920, 30000ull * 30000 * (3 + 3)},
      // Its coefficients are given back before the copy is made: they are counted with the picture.
      {"progressive colour JPEG", jpegFrame('\xC2', 16384, 16384, "\x11\x11\x11", 3), 1920,
       1'610'612'736 + 16384ull * 16384 * 3},
      {"sequential JPEG decoded at 1/8 and kept small", sequential, 1920, 0},
      // Kept whole, the decoder's BGR picture and the RGBA image are held at once: the count it is
      // refused by.
      {"sequential JPEG kept whole", sequential, 65535, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".img");
    writeFile(file, c.bytes + std::string(1000, '\0'));
    const std::string error = errorOf([&] { loadImageRgba(file, c.maxResolution, 1.0f); });
    if (c.needed == 0) {
      EXPECT_EQ(error, "Failed to decode image " + file.string() + ": its image data is damaged or cut short") << c.name;
      continue;
    }
    EXPECT_TRUE(error.starts_with("Image " + file.string() + " declares ")) << c.name << ": " << error;
    // A JPEG's bytes are held through its decode besides; a count just over the budget reads in
    // bytes.
    const uint64_t needed = c.needed + (c.bytes.starts_with("\x89PNG") ? 0 : c.bytes.size() + 1000);
    std::string count = imagedecode::readableBytes(needed);
    if (count == "2 GiB") count = std::to_string(needed) + " bytes";
    EXPECT_TRUE(error.ends_with(", which take " + count +
                                " to decode, more than the 2 GiB the trainer decodes an image in"))
        << c.name << ": " << error;
  }
  // The size is weighed by the same count.
  writeFile(dir / "sequential.jpg", sequential + std::string(1000, '\0'));
  EXPECT_EQ(readImageSize(dir / "sequential.jpg"), (ImageSize{16384, 16384}));
  EXPECT_EQ(errorOf([&] { readImageSize(dir / "colour JPEG.img"); }),
            "Image " + (dir / "colour JPEG.img").string() +
                " declares 20000 x 20000 pixels of 3 channels at 8 bits, which take 2.24 GiB to decode, "
                "more than the 2 GiB the trainer decodes an image in");
}

// A progressive JPEG of thousands of scans decodes for minutes: more than the decoder's limit is
// refused by name.
TEST(HostileImages, AJpegOfTooManyScansIsRefused) {
  TempDir dir;
  writeFile(dir / "scans.jpg", imagedecode::testing::jpegOfScans(32, 32, imagedecode::kMaxJpegScans + 1));
  writeFile(dir / "fine.jpg", imagedecode::testing::jpegOfScans(32, 32, imagedecode::kMaxJpegScans));
  EXPECT_EQ(errorOf([&] { loadImageRgba(dir / "scans.jpg", 1920, 1.0f); }),
            "Image " + (dir / "scans.jpg").string() + " holds more than 500 scans, more than the trainer decodes an image in");
  EXPECT_EQ(loadImageRgba(dir / "fine.jpg", 1920, 1.0f).width, 32u);
}

// Byte strings that other readers of the system's image libraries claim by their signatures (DICOM,
// GDAL, TIFF, BMP, PNM, HDR, ...), under the names and behind the headers of the formats the
// trainer takes (testdata/hostile-images/README.md). Wherever the trainer reads an image, each is
// no image, and nothing is left in the temporary folder. Each read runs in a child process, so a
// reader that aborts fails its row alone.
TEST(HostileImages, OnlyJpegPngAndWebpReachADecoder) {
  TempDir scratch;
  const std::vector<uint32_t> pixels(8 * 6, 0xFF204080u);
  savePngRgba(scratch / "photo.png", 8, 6, pixels);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> read;
  } readers[] = {
      {"training image", [](const fs::path& file) { loadImageRgba(file, 1920, 1.0f); }},
      {"mask", [&](const fs::path& file) { loadImage({.image = scratch / "photo.png", .mask = file}); }},
  };
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(NIMBREL_SOURCE_DIR) / "testdata/hostile-images")) {
    if (entry.path().extension() != ".py" && entry.path().extension() != ".md") files.push_back(entry.path());
  }
  // The folder's files, as its README lists them: an emptied or thinned folder fails here.
  ASSERT_EQ(files.size(), 15u);
  for (const fs::path& file : files) {
    for (const auto& reader : readers) {
      TempDir temporary;
      // Refused with a reason: no signature of the three, or, behind one, no data the codec reads.
      const std::string outcome = orvane::testing::outcomeInChild([&] { reader.read(file); }, temporary.path());
      EXPECT_TRUE(outcome == "Failed to decode image " + file.string() + ": it is not a JPEG, PNG or WebP file" ||
                  outcome == "Failed to decode image " + file.string() + ": its image data is damaged or cut short")
          << reader.name << ": " << file.filename() << ": " << outcome;
      EXPECT_TRUE(fs::is_empty(temporary.path())) << reader.name << ": " << file.filename();
    }
  }
}

TEST(HostilePly, NonFiniteSplatsAreLeftOutAndCounted) {
  std::string ply = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                    "property float opacity\nend_header\n1 2 3 0\nnan 0 0 0\n0 0 1e300 0\n4 5 6 inf\n";
  uint64_t dropped = 0;
  const SplatData splats = loadSplatFromPlyBytes(ply, std::nullopt, &dropped);
  EXPECT_EQ(splats.count(), 1u);
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(splats.transforms[0], 1.0f);
  EXPECT_EQ(errorOf([] { loadSplatFromPlyBytes("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\nnan\n"); }),
            "PLY produced zero splats");
  // A header is bounded as the app's PLY readers bound it: megabytes of comments, in one line or
  // many, are read; a header without its end within 16 MiB is refused saying where the search
  // stopped, however its lines run.
  const std::string start = "ply\nformat ascii 1.0\n";
  const std::string body = "element vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n";
  std::string comments;
  for (int i = 0; i < 70; ++i) comments += "comment " + std::string(30000, 'c') + "\n";
  for (const std::string& header : {"comment " + std::string(2 << 20, 'c') + "\n", comments}) {
    EXPECT_EQ(loadSplatFromPlyBytes(start + header + body).count(), 1u);
  }
  const std::string past = "Missing 'end_header' within the first 16 MiB";
  EXPECT_EQ(errorOf([&] { loadSplatFromPlyBytes(start + "comment " + std::string(16 << 20, 'c') + "\n" + body); }),
            past);
  std::string manyComments;
  while (manyComments.size() <= (16u << 20)) manyComments += comments;
  EXPECT_EQ(errorOf([&] { loadSplatFromPlyBytes(start + manyComments + body); }), past);
  // A header ending right at the bound is read.
  const std::string exact = start + "comment " + std::string((16u << 20) - start.size() - body.size() + 6 - 9, 'c') + "\n";
  EXPECT_EQ(loadSplatFromPlyBytes(exact + body).count(), 1u);
  EXPECT_EQ(errorOf([&] {
              loadSplatFromPlyBytes(start + "element vertex 1\nproperty float x\nend_header\n" +
                                    std::string(1 << 17, '1') + "\n");
            }),
            "PLY line longer than 65536 bytes");
}

}  // namespace
}  // namespace orvane
