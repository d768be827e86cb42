// A small deterministic scene for tests and demos: a textured ball on a textured ground in front
// of a brick wall, seen by pinhole cameras on an arc, with the true coloured surface points.
// Written as a COLMAP binary model, a COLMAP text model and a Nerfstudio transforms dataset.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace synthetic {

struct Options {
  uint32_t views = 16;
  uint32_t width = 320;
  uint32_t height = 240;
  double focal = 300;           // pixels, both axes
  double arcDegrees = 150;      // spread of the camera arc
  uint32_t points = 2000;
  uint32_t seed = 7;
  bool masks = false;           // also write masks/ (the ball)
};

struct View {
  std::string name;                 // "frame_0001.png"
  std::array<double, 4> qvec;       // world-to-camera rotation, w x y z
  std::array<double, 3> tvec;       // world-to-camera translation
  std::array<double, 3> centre;     // camera centre in the world
  std::array<std::array<double, 3>, 3> cameraToWorld;  // columns: right, down, forward
  std::vector<std::array<double, 2>> points2D;           // observed pixels
  std::vector<int64_t> point3DIds;                       // per 2D point
};

struct Point {
  uint64_t id;
  std::array<double, 3> xyz;
  std::array<uint8_t, 3> rgb;
  std::vector<std::pair<uint32_t, uint32_t>> track;  // (image id, 2D point index)
};

struct Scene {
  Options options;
  std::vector<View> views;  // image ids are 1 + index
  std::vector<Point> points;
};

// Cameras, points and their observations (no pixels yet).
Scene makeScene(const Options& options = {});

// Renders view i as 8-bit RGB, row-major, red first.
std::vector<uint8_t> renderView(const Scene& scene, size_t i);
// The ball's mask of view i: 255 on the ball, 0 elsewhere.
std::vector<uint8_t> renderMask(const Scene& scene, size_t i);

// Each writes images/ (and masks/ when asked) plus the model into folder.
void writeColmapBinary(const Scene& scene, const std::filesystem::path& folder);
void writeColmapText(const Scene& scene, const std::filesystem::path& folder);
void writeNerfstudio(const Scene& scene, const std::filesystem::path& folder);
// Only the model files (sparse/0/*.bin or *.txt), no images.
void writeColmapBinaryModel(const Scene& scene, const std::filesystem::path& modelFolder);
void writeColmapTextModel(const Scene& scene, const std::filesystem::path& modelFolder);

// All three forms below root: colmap-binary/, colmap-text/, nerfstudio/.
void writeAll(const Scene& scene, const std::filesystem::path& root);

}  // namespace synthetic
