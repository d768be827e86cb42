/*
 * Samples views and splat centres at even strides and projects the sampled centres through the
 * sampled cameras until one falls inside the picture. requireStartInView turns a search without a
 * hit into an error, so a run can end before its first step.
 */
#include "orvane/train/start_check.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "orvane/train/pinhole.h"

namespace orvane {
namespace {

// Indices 0, s, 2s, ... below count with at most limit of them.
std::size_t strideFor(std::size_t count, std::size_t limit) { return count <= limit ? 1 : (count + limit - 1) / limit; }

}  // namespace

bool startInView(const SplatData& splats, const Scene& scene) {
  // With 10000 splats the stride is (10000 + 4095) / 4096 = 3, so at most 3334 centres are tried
  // per view.
  const std::size_t splatStride = strideFor(splats.count(), kStartCheckSplats);
  const std::size_t viewStride = strideFor(scene.views.size(), kStartCheckViews);
  for (std::size_t v = 0; v < scene.views.size(); v += viewStride) {
    const Camera& camera = scene.views[v].camera;
    // u / width = cx + x / (2 z tan(fovX / 2)): the projection without the picture's size.
    const double tanX = std::tan(camera.fovX / 2.0), tanY = std::tan(camera.fovY / 2.0);
    // Written as a negated > so that a NaN tangent is skipped too; a zero one would divide by zero
    // below.
    if (!(tanX > 0) || !(tanY > 0) || !std::isfinite(tanX) || !std::isfinite(tanY)) continue;
    for (std::size_t i = 0; i < splats.count(); i += splatStride) {
      const Vec3 q = camera.worldToCamera(splatPosition(splats, i));
      if (!Pinhole::inFront(q)) continue;
      const double u = camera.cx + q.x / (2.0 * q.z * tanX);
      const double w = camera.cy + q.y / (2.0 * q.z * tanY);
      // The far edges are excluded, as in Pinhole::onScreen, and a NaN u or w fails the
      // comparisons.
      if (u >= 0 && u < 1 && w >= 0 && w < 1) return true;
    }
  }
  return false;
}

void requireStartInView(const SplatData& splats, const Scene& scene) {
  if (splats.count() == 0 || scene.views.empty() || startInView(splats, scene)) return;
  throw std::runtime_error("None of the " + std::to_string(splats.count()) + " start splats is in view of any of the " +
                           std::to_string(scene.views.size()) +
                           " training cameras: the dataset's camera poses or intrinsics do not match its scene");
}

}  // namespace orvane
