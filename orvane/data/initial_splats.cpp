/*
 * Builds the splats that training begins with, choosing one source in a fixed priority and
 * bringing every result to the configured spherical-harmonics degree last. Supplied splats are
 * copied and gain computed sizes only if they have none; a point cloud turns into one splat per
 * point; otherwise splats are drawn at random in front of the training cameras. All paths share
 * one layout of 10 floats per splat in transforms: position, quaternion with w first, then three
 * log-scales. Opacity is kept as a logit and colour as a degree-0 coefficient.
 */
#include "orvane/data/initial_splats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "orvane/data/random.h"

namespace orvane {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Starts at degree 0 because both callers' sources append just 3 colour floats per splat;
// setShDegree widens the array afterwards. All has-flags are set up front since both sources fill
// every attribute.
SplatData emptyModel(const TrainConfig& train) {
  SplatData model;
  model.shDegree = 0;
  model.renderMode = train.renderMode.value_or(RenderMode::defaultMode);
  model.hasScale = model.hasRotation = model.hasOpacity = model.hasColor = true;
  return model;
}

// The rotation matrix of a quaternion (w, x, y, z) normalised, identity when degenerate.
void rotationMatrix(const float rotation[4], float r[3][3]) {
  float w = rotation[0], x = rotation[1], y = rotation[2], z = rotation[3];
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  // The negated comparison also catches a NaN norm, which n <= 1e-20f would let through.
  if (!(n > 1e-20f) || !std::isfinite(n)) {
    w = 1, x = 0, y = 0, z = 0;
  } else {
    w /= n, x /= n, y /= n, z /= n;
  }
  r[0][0] = 1 - 2 * (y * y + z * z), r[0][1] = 2 * (x * y - w * z), r[0][2] = 2 * (x * z + w * y);
  r[1][0] = 2 * (x * y + w * z), r[1][1] = 1 - 2 * (x * x + z * z), r[1][2] = 2 * (y * z - w * x);
  r[2][0] = 2 * (x * z - w * y), r[2][1] = 2 * (y * z + w * x), r[2][2] = 1 - 2 * (x * x + y * y);
}

// Each splat consumes twelve draws in a fixed order: view, two angles, depth, four quaternion
// parts, three colours, opacity. Reordering or adding a draw changes every seeded cloud.
void randomCloud(SplatData& model, const Dataset& dataset, const TrainConfig& train, const ProcessConfig& process) {
  const std::vector<SceneView>& views = dataset.train.views;
  std::mt19937 rng(static_cast<uint32_t>(process.seed & 0xFFFFFFFFu));
  // The scene size is three times the mean distance from a camera to its nearest other camera, and
  // at least 1. A lone camera has no neighbour and would leave an infinite sum, so it keeps 1.
  float a = 1.0f;
  if (views.size() >= 2) {
    float sum = 0;
    for (size_t i = 0; i < views.size(); ++i) {
      float nearest = kInf;
      for (size_t j = 0; j < views.size(); ++j) {
        if (j == i) continue;
        const Vec3 p = views[i].camera.position, q = views[j].camera.position;
        const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
        nearest = std::min(nearest, std::sqrt(dx * dx + dy * dy + dz * dz));
      }
      sum += nearest;
    }
    a = std::max(3.0f * sum / static_cast<float>(views.size()), 1.0f);
  }
  // A configured size replaces the estimate outright, without the lower bound of 1.
  if (train.randomInitSceneScale) a = *train.randomInitSceneScale;
  const uint32_t n = std::min<uint32_t>(train.maxSplats, 10000);
  // Returning before the view check lets a cap of 0 give an empty model even for a dataset without
  // views.
  if (n == 0) return;
  // Every splat is placed through a training camera; the loader guarantees there is one.
  if (views.empty()) throw std::runtime_error("Dataset has no training views");

  // Edge of one cell when a cube of side a is split among n splats: a = 6 and n = 500 give about
  // 0.756.
  const float logScale = std::log(a / std::cbrt(static_cast<float>(n)));
  // Interpolating between logarithms spreads depth evenly per ratio from 0.05a to a, so near
  // distances receive as many splats as far ones.
  const float nearLog = std::log(0.05f * a), farLog = std::log(a);
  const float viewCount = static_cast<float>(views.size());
  model.transforms.reserve(10 * n);
  model.sh.reserve(3 * n);
  model.opacity.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The modulo wraps to 0 an index that float rounding could lift to views.size().
    const size_t index = static_cast<size_t>(std::floor(uniformFloat(rng) * viewCount)) % views.size();
    const Camera& camera = views[index].camera;
    // The angle is uniform within half the field of view, in radians, to either side of the axis;
    // its tangent is the offset per unit of depth.
    const float tx = std::tan((uniformFloat(rng) - 0.5f) * static_cast<float>(camera.fovX));
    const float ty = std::tan((uniformFloat(rng) - 0.5f) * static_cast<float>(camera.fovY));
    const float depth = std::exp(nearLog + uniformFloat(rng) * (farLog - nearLog));
    float q[4];
    for (float& v : q) v = -1.0f + 2.0f * uniformFloat(rng);
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(len > 1e-20f) || !std::isfinite(len)) {
      q[0] = 1, q[1] = 0, q[2] = 0, q[3] = 0;
    } else {
      for (float& v : q) v /= len;
    }
    float dc[3];
    // Inverts colour = 0.5 + kShC0 * c, so the resulting colours are uniform between 0 and 1.
    for (float& c : dc) c = (uniformFloat(rng) - 0.5f) / kShC0;
    const float alpha = std::clamp(0.1f + 0.15f * uniformFloat(rng), 1e-6f, 1.0f - 1e-6f);

    float r[3][3];
    rotationMatrix(camera.rotation, r);
    // Camera space looks along +z, and depth is measured on that axis, not along the ray. The
    // rotation then takes the offset to world space.
    const float local[3] = {tx * depth, ty * depth, depth};
    const float pos[3] = {camera.position.x + (r[0][0] * local[0] + r[0][1] * local[1] + r[0][2] * local[2]),
                          camera.position.y + (r[1][0] * local[0] + r[1][1] * local[1] + r[1][2] * local[2]),
                          camera.position.z + (r[2][0] * local[0] + r[2][1] * local[1] + r[2][2] * local[2])};
    model.transforms.insert(model.transforms.end(),
                            {pos[0], pos[1], pos[2], q[0], q[1], q[2], q[3], logScale, logScale, logScale});
    model.sh.insert(model.sh.end(), dc, dc + 3);
    model.opacity.push_back(std::log(alpha / (1.0f - alpha)));
  }
}

// Index order by one coordinate: NaN last, ties by index, so the order is a strict one.
void sortByAxis(std::vector<uint32_t>& order, const std::vector<float>& positions, int axis) {
  // Refilling the indices makes each axis independent of the order left by the previous one.
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) {
    const float a = positions[3 * i + axis], b = positions[3 * j + axis];
    const bool an = std::isnan(a), bn = std::isnan(b);
    // When exactly one value is NaN, i goes first if j holds it. Plain < on NaN would break the
    // strict weak ordering std::sort requires.
    if (an != bn) return bn;
    if (!an && a != b) return a < b;
    return i < j;
  });
}

}  // namespace

// Each point's size is half the mean distance to its two nearest neighbours, clamped and returned
// as a logarithm. With two points or fewer the result is log-scale 0, a size of 1, with no cap
// applied.
std::vector<float> computeKnnScales(const std::vector<float>& positions) {
  const size_t n = positions.size() / 3;
  if (n <= 2) return std::vector<float>(3 * n, 0.0f);

  float half[3];
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<float> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (std::isfinite(positions[3 * i + axis])) values.push_back(positions[3 * i + axis]);
    }
    if (values.empty()) {
      half[axis] = 1.0f;
      continue;
    }
    std::sort(values.begin(), values.end());
    const size_t k = values.size();
    const float kf = static_cast<float>(k);
    // Taking the span between the 12.5% and 87.5% positions keeps a few far outliers from
    // inflating the extent. For 16 values these are indices 2 and 14.
    const size_t loIndex = static_cast<size_t>(std::floor(0.125f * kf));
    const size_t hiIndex = std::min(k - 1, static_cast<size_t>(std::floor(0.875f * kf)));
    half[axis] = (values[hiIndex] - values[loIndex]) / 2.0f;
  }
  std::sort(half, half + 3);
  // The middle of the three half-extents is used, so one very long or very flat axis does not set
  // the cap. The floor of 0.01 keeps the cap from dropping below the minimum size of 0.001 used
  // later.
  const float m = std::max(2.0f * half[1], 0.01f);
  const float cap = 0.1f * m;
  const float fallback = std::min(std::max(m / std::cbrt(static_cast<float>(n)), 0.001f), cap);

  // Squared distances, with best1 <= best2; infinity marks a slot still empty.
  std::vector<float> best1(n, kInf), best2(n, kInf);
  auto offer = [&](size_t i, float q) {
    if (q < best1[i]) {
      best2[i] = best1[i];
      best1[i] = q;
    } else if (q < best2[i]) {
      best2[i] = q;
    }
  };
  // Offers the distance to both points, so visiting a pair once is enough.
  auto compare = [&](size_t i, size_t j) {
    const float dx = positions[3 * i] - positions[3 * j];
    const float dy = positions[3 * i + 1] - positions[3 * j + 1];
    const float dz = positions[3 * i + 2] - positions[3 * j + 2];
    const float q = dx * dx + dy * dy + dz * dz;
    if (!(q > 0.0f) || !(q < kInf)) return;  // coincident points and non-finite coordinates
    offer(i, q);
    offer(j, q);
  };
  if (n <= 4096) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) compare(i, j);
    }
  } else {
    // Neighbours along each axis in turn; a pair met on several axes counts each time.
    std::vector<uint32_t> order(n);
    for (int axis = 0; axis < 3; ++axis) {
      sortByAxis(order, positions, axis);
      for (size_t a = 0; a < n; ++a) {
        // Looking only forward still covers 96 neighbours on both sides, because compare updates
        // both ends. The work grows linearly, at most 288 comparisons per point, but a true
        // neighbour outside all three windows is missed.
        for (size_t b = a + 1; b < n && b <= a + 96; ++b) compare(order[a], order[b]);
      }
    }
  }

  std::vector<float> scales(3 * n);
  for (size_t i = 0; i < n; ++i) {
    float u = std::isfinite(best1[i]) ? std::sqrt(best1[i]) : fallback;
    // A missing second neighbour is replaced by the first distance, doubled. Distances 0.1 and 0.3
    // give 0.4 / 4 = 0.1; with no neighbour at all the result is half of fallback, before
    // clamping.
    u = std::isfinite(best2[i]) ? u + std::sqrt(best2[i]) : u + u;
    u = u / 4.0f;
    const float s = std::log(std::min(std::max(u, 0.001f), cap));
    scales[3 * i] = scales[3 * i + 1] = scales[3 * i + 2] = s;
  }
  return scales;
}

SplatData createInitialSplats(const Dataset& dataset, const TrainConfig& train, const ModelConfig& modelConfig,
                              const ProcessConfig& process) {
  const uint32_t degree = modelConfig.shDegree;
  if (dataset.initSplats) {
    SplatData model = *dataset.initSplats;
    const size_t n = model.count();
    // Sizes go into floats 7 to 9 of each splat, leaving position and rotation as loaded.
    if (!model.hasScale && n > 0) {
      std::vector<float> positions(3 * n);
      for (size_t i = 0; i < n; ++i) std::copy_n(&model.transforms[10 * i], 3, &positions[3 * i]);
      const std::vector<float> scales = computeKnnScales(positions);
      for (size_t i = 0; i < n; ++i) std::copy_n(&scales[3 * i], 3, &model.transforms[10 * i + 7]);
      model.hasScale = true;
    }
    setShDegree(model, degree);
    // Without a configured mode the supplied splats keep their own, whereas the other sources take
    // the default.
    if (train.renderMode) model.renderMode = *train.renderMode;
    return model;
  }

  SplatData model = emptyModel(train);
  // A cloud that is present but empty falls through to the random one.
  if (dataset.points && !dataset.points->xyz.empty()) {
    const InitialPointCloud& points = *dataset.points;
    const size_t n = points.xyz.size() / 3;
    const std::vector<float> scales = computeKnnScales(points.xyz);
    model.transforms.reserve(10 * n);
    for (size_t i = 0; i < n; ++i) {
      model.transforms.insert(model.transforms.end(),
                              {points.xyz[3 * i], points.xyz[3 * i + 1], points.xyz[3 * i + 2], 1, 0, 0, 0,
                               scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]});
    }
    // Needs at least 3 colour floats for every point in xyz.
    model.sh.assign(points.shDc.begin(), points.shDc.begin() + static_cast<std::ptrdiff_t>(3 * n));
    // Logit 0 is an opacity of 0.5.
    model.opacity.assign(n, 0.0f);
  } else {
    randomCloud(model, dataset, train, process);
  }
  setShDegree(model, degree);
  return model;
}

}  // namespace orvane
