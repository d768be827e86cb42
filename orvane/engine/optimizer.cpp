/*
 * Turns the training options and step count into Adam's constants, and measures how far the splats
 * spread. The caller measures the spread first and passes it in as sceneScale, where it multiplies
 * the position rate.
 */
#include "orvane/engine/optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvane/engine/uniforms.h"

namespace orvane {

AdamUniforms makeAdamUniforms(const SplatData& splats, const TrainConfig& train,
                              std::uint32_t iteration, float sceneScale, std::uint32_t steps) {
  AdamUniforms u;
  std::memset(&u, 0, sizeof u);
  u.splatCount = std::uint32_t(splats.count());
  u.shCoeffCount = (splats.shDegree + 1) * (splats.shDegree + 1);
  u.iteration = iteration;
  u.lrPosition = scheduledRate(train.lrMean, train.lrMeanEnd, train.totalTrainIters, iteration) * sceneScale;
  u.lrRotation = float(train.lrRotation);
  u.lrScale = scheduledRate(train.lrScale, train.lrScaleEnd, train.totalTrainIters, iteration);
  u.lrCoeffsDc = float(train.lrCoeffsDc);
  u.lrOpacity = float(train.lrOpacity);
  // A scale of 10 gives 0.1. Scales below 1 count as 1, so the factor never exceeds 1.
  u.shRateFactor = 1.0f / std::max(train.lrCoeffsShScale, 1.0f);
  u.meanNoiseWeight = train.meanNoiseWeight;
  u.sceneScale = sceneScale;
  u.beta1 = 0.9f;
  u.beta2 = 0.999f;
  // At t = 0 both powers would be 1 and both corrections 0, and Adam divides by them.
  const float t = float(std::max<std::uint32_t>(steps, 1));
  u.bias1 = 1.0f - std::pow(0.9f, t);
  u.bias2 = 1.0f - std::pow(0.999f, t);
  u.epsilon = 1e-15f;
  return u;
}

float computeSceneScale(const std::vector<float>& transforms) {
  const std::size_t n = transforms.size() / 10;
  if (n == 0) return 1.0f;
  float extents[3];
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<float> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = transforms[i * 10 + axis];
      // A NaN would break the ordering that std::sort requires.
      if (std::isfinite(v)) values.push_back(v);
    }
    if (values.empty()) {
      extents[axis] = 1.0f;
      continue;
    }
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size();
    // Eight values give indices 1 and 7; a single value gives 0 for both and so an extent of 0.
    const std::size_t lo = std::size_t(std::floor(float(m) / 8.0f));
    const std::size_t hi = std::min(m - 1, std::size_t(std::floor(0.875f * float(m))));
    extents[axis] = std::max(values[hi] - values[lo], 0.0f);
  }
  // Taking the median keeps one very long or very flat axis from setting the scale.
  std::sort(extents, extents + 3);
  return std::max(extents[1], 0.01f);
}

}  // namespace orvane
