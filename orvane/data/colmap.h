// Readers of COLMAP sparse models (binary and text cameras, images and points3D files) and the
// conversion of a COLMAP camera and image into a trainer camera.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/core/types.h"

namespace orvane {

struct ColmapCamera {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<double> params;
  int32_t model = 0;
};

struct ColmapImage {
  uint32_t imageId = 0;
  uint32_t cameraId = 0;
  float qvec[4] = {1, 0, 0, 0};  // world-to-camera rotation, w x y z, normalised
  float tvec[3] = {0, 0, 0};
  std::string name;
};

using ColmapCameras = std::map<uint32_t, ColmapCamera>;

// COLMAP's camera model table: identifier = index.
struct ColmapModelInfo {
  const char* name;
  int paramCount;
  bool singleFocal;  // f, cx, cy rather than fx, fy, cx, cy
};
inline constexpr ColmapModelInfo kColmapModels[] = {
    {"SIMPLE_PINHOLE", 3, true},     {"PINHOLE", 4, false},        {"SIMPLE_RADIAL", 4, true},
    {"RADIAL", 5, true},             {"OPENCV", 8, false},         {"OPENCV_FISHEYE", 8, false},
    {"FULL_OPENCV", 12, false},      {"FOV", 5, false},            {"SIMPLE_RADIAL_FISHEYE", 4, true},
    {"RADIAL_FISHEYE", 5, true},     {"THIN_PRISM_FISHEYE", 12, false}};
inline constexpr int32_t kColmapModelCount = 11;

// The model identifier of a COLMAP model name, or none for a name COLMAP does not define.
std::optional<int32_t> colmapModelId(std::string_view name);

// The most registered images a model may hold: far beyond any reconstruction, and a bound on what
// an images file (whose 2D points may make it gigabytes long) can make the loader hold.
inline constexpr uint64_t kMaxColmapImages = 1'000'000;

class DatasetFile;

// Each reader takes the whole content of one file, or (the binary images and points3D readers) the
// file itself, read through a small window. Binary readers check every count against the
// bytes that remain before reading or allocating; a short file throws
// "Unexpected EOF while reading binary COLMAP file" (the loader puts the file's name before the
// readers' messages). More than kMaxColmapImages images throw
// "COLMAP images file declares N images, more than the 1000000 the trainer takes".
ColmapCameras readCamerasBinary(std::string_view bytes);
ColmapCameras readCamerasText(std::string_view text);
std::vector<ColmapImage> readImagesBinary(std::string_view bytes);
std::vector<ColmapImage> readImagesBinaryFile(DatasetFile& file);
std::vector<ColmapImage> readImagesText(std::string_view text);
// Points at indices 0, step, 2*step, ... are kept (a step of 0 keeps every point).
InitialPointCloud readPointsBinary(std::string_view bytes, uint32_t step);
InitialPointCloud readPointsBinaryFile(DatasetFile& file, uint32_t step);
InitialPointCloud readPointsText(std::string_view text, uint32_t step);

// The trainer camera of a registered image: the camera-to-world rotation and centre, fields of
// view from the focal lengths, principal point as fractions. Throws when the camera has too few
// parameters for its model.
Camera cameraFromColmap(const ColmapCamera& camera, const ColmapImage& image);

// The unit quaternion of q, or the identity when q's length is tiny or not finite.
void normaliseQuaternion(float q[4]);

}  // namespace orvane
