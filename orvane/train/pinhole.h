// The host's pinhole projection of splat centres, shared by the CPU step, the CPU rasteriser and
// the projection probe.
#pragma once

#include <cmath>
#include <cstdint>

#include "orvane/core/types.h"

namespace orvane {

struct Pinhole {
  float fx = 0;
  float fy = 0;
  float ppx = 0;  // principal point in pixels
  float ppy = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  // Focal lengths in double precision from the full fields of view, then rounded to float.
  static Pinhole of(const Camera& camera, uint32_t width, uint32_t height) {
    Pinhole p;
    p.fx = static_cast<float>((width / 2.0) / std::tan(camera.fovX / 2.0));
    p.fy = static_cast<float>((height / 2.0) / std::tan(camera.fovY / 2.0));
    p.ppx = camera.cx * static_cast<float>(width);
    p.ppy = camera.cy * static_cast<float>(height);
    p.width = width;
    p.height = height;
    return p;
  }

  // A camera-frame point counts when it is finite and more than 0.01 in front of the camera.
  static bool inFront(Vec3 q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && q.z > 0.01f; }

  float u(Vec3 q) const { return ppx + q.x * fx / q.z; }
  float v(Vec3 q) const { return ppy + q.y * fy / q.z; }
  bool onScreen(float u, float v) const {
    return u >= 0 && u < static_cast<float>(width) && v >= 0 && v < static_cast<float>(height);
  }
};

// The centre of splat i of a model.
inline Vec3 splatPosition(const SplatData& splats, std::size_t i) {
  const float* t = &splats.transforms[10 * i];
  return {t[0], t[1], t[2]};
}

}  // namespace orvane
