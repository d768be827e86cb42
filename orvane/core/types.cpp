/*
 * Implements the operations on the plain records: resizing per-splat arrays, moving points into a
 * camera's frame, scaling a scene's images and naming a dataset. The splat functions take the
 * number of splats from the opacity array, so that array must already have its final length when
 * they run.
 */
#include "orvane/core/types.h"

#include <algorithm>
#include <cmath>

namespace orvane {

void SplatData::ensureRefineStats() {
  const size_t n = count();
  for (auto* stat : {&refineGrad, &refineVisible, &refineScreenSize}) {
    // A wrong length resets the whole array, since old values could no longer be matched to their
    // splats.
    if (stat->size() != n) stat->assign(n, 0.0f);
  }
}

void setShDegree(SplatData& splats, uint32_t degree) {
  const size_t oldCoeffs = shCoefficientCount(splats.shDegree);
  const size_t newCoeffs = shCoefficientCount(degree);
  // Equal counts mean the layout already fits, so the array is left untouched.
  if (oldCoeffs == newCoeffs) {
    splats.shDegree = degree;
    return;
  }
  const size_t n = splats.count();
  const size_t kept = std::min(oldCoeffs, newCoeffs);
  std::vector<float> sh(3 * newCoeffs * n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    // The stride per splat changes with the degree, so each splat is copied on its own. From
    // degree 3 to 1, the second splat's first 12 floats move from index 48 to index 12.
    std::copy_n(splats.sh.begin() + static_cast<std::ptrdiff_t>(3 * oldCoeffs * i), 3 * kept,
                sh.begin() + static_cast<std::ptrdiff_t>(3 * newCoeffs * i));
  }
  splats.sh = std::move(sh);
  splats.shDegree = degree;
}

Vec3 Camera::worldToCamera(Vec3 p) const {
  float w = rotation[0], x = rotation[1], y = rotation[2], z = rotation[3];
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  // The negated comparison also catches a NaN length, which a plain "n <= 1e-20f" would let
  // through. Such a quaternion counts as no rotation.
  if (!(n > 1e-20f) || !std::isfinite(n)) {
    w = 1, x = 0, y = 0, z = 0;
  } else {
    // The inverse of the camera-to-world rotation.
    w = w / n, x = -x / n, y = -y / n, z = -z / n;
  }
  const float dx = p.x - position.x, dy = p.y - position.y, dz = p.z - position.z;
  // v' = v + 2w(u x v) + 2 u x (u x v), u the vector part: q v q* for a unit quaternion.
  const float tx = 2 * (y * dz - z * dy);
  // Worked case: a camera turned 90 degrees about +y has w = 0.7071 and, once inverted, y =
  // -0.7071. The offset (1, 0, 0) gives t = (0, 0, 1.4142), and the result is (0, 0, 1), straight
  // ahead.
  const float ty = 2 * (z * dx - x * dz);
  const float tz = 2 * (x * dy - y * dx);
  return {dx + w * tx + (y * tz - z * ty), dy + w * ty + (z * tx - x * tz),
          dz + w * tz + (x * ty - y * tx)};
}

std::string LoadImageRef::name() const { return image.filename().string(); }

// Works on a copy and multiplies the scale already there, so repeated calls compound: 0.5 twice
// gives 0.25.
Scene Scene::withImageScale(float factor) const {
  Scene scaled = *this;
  for (auto& view : scaled.views) view.image.scale *= factor;
  return scaled;
}

std::string datasetNameFromSource(const std::filesystem::path& path) {
  // This asks the disk: a path that does not exist counts as a file and is named after its parent.
  const std::filesystem::path named = std::filesystem::is_directory(path) ? path : path.parent_path();
  std::string name = named.filename().string();
  return name.empty() ? "dataset" : name;
}

}  // namespace orvane
