// The trainer's plain records: the splat model, cameras, images, views and the loaded dataset.
//
// Conventions that bind the whole trainer and the PLY files it writes:
//  - transforms: 10 floats per splat: position xyz, rotation quaternion wxyz, log-scale xyz;
//  - sh: coefficient-major RGB triples, (shDegree+1)^2 coefficients per splat, colour = 0.5 + C0*DC;
//  - opacity: logits;
//  - camera frame: x right, y down, z forward (COLMAP / OpenCV).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

inline constexpr float kShC0 = 0.2820948f;

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

enum class RenderMode : uint32_t { defaultMode = 0, mip = 1 };
enum class AlphaMode : uint32_t { masked = 0, transparent = 1 };

struct SplatData {
  std::vector<float> transforms;
  std::vector<float> sh;
  std::vector<float> opacity;
  std::vector<float> refineGrad;
  std::vector<float> refineVisible;
  std::vector<float> refineScreenSize;
  uint32_t shDegree = 0;
  RenderMode renderMode = RenderMode::defaultMode;
  Vec3 upAxis;
  bool hasUpAxis = false;
  bool hasScale = false;
  bool hasRotation = false;
  bool hasOpacity = false;
  bool hasColor = false;

  size_t count() const { return opacity.size(); }
  // Each refinement statistic becomes one float per splat; one that already has that length keeps
  // its values.
  void ensureRefineStats();
};

// Coefficients per colour channel for an SH degree.
constexpr uint32_t shCoefficientCount(uint32_t degree) { return (degree + 1) * (degree + 1); }

// Changes the SH degree in place, keeping the leading coefficients and zero-filling new ones.
void setShDegree(SplatData& splats, uint32_t degree);

struct Camera {
  double fovX = 0;
  double fovY = 0;
  float cx = 0.5f;
  float cy = 0.5f;
  Vec3 position;
  float rotation[4] = {1, 0, 0, 0};  // camera-to-world, w x y z

  Vec3 worldToCamera(Vec3 p) const;
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasAlpha = false;
  AlphaMode alphaMode = AlphaMode::masked;
  std::vector<uint8_t> rgba;
};

struct LoadImageRef {
  std::filesystem::path image;
  std::optional<std::filesystem::path> mask;
  uint32_t maxResolution = 1920;
  AlphaMode alphaMode = AlphaMode::masked;
  float scale = 1.0f;

  std::string name() const;
};

struct SceneView {
  LoadImageRef image;
  Camera camera;
};

struct Scene {
  std::vector<SceneView> views;

  Scene withImageScale(float factor) const;
};

struct InitialPointCloud {
  std::vector<float> xyz;
  std::vector<float> shDc;
  uint64_t nonFiniteDropped = 0;  // points left out because a coordinate is not finite as a float
};

struct Dataset {
  Scene train;
  std::optional<Scene> eval;
  std::optional<SplatData> initSplats;
  std::optional<InitialPointCloud> points;
  std::vector<std::string> warnings;
  std::string name = "dataset";
};

// The name a dataset path gives: the folder's own name, or the name of the folder holding a
// dataset file; "dataset" when that name is empty.
std::string datasetNameFromSource(const std::filesystem::path& path);

}  // namespace orvane
