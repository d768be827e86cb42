/*
 * Turns a camera, an image size and the training settings into the uniform block of one step.
 * makeUniforms clears the block, fills it field by field and sends the mean and scale rates
 * through scheduledRate, while the other rates stay constant.
 */
#include "orvane/engine/uniforms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane {

float scheduledRate(double start, double end, std::uint32_t total, std::uint32_t iteration) {
  if (start > 0 && end > 0 && total != 0) {
    // The clamp holds the end rate for iterations past total.
    const double progress = std::min(double(iteration) / double(total), 1.0);
    return float(start * std::pow(end / start, progress));
  }
  return float(start);
}

StepUniforms makeUniforms(const SplatData& splats, const Camera& camera, std::uint32_t width,
                          std::uint32_t height, const TrainConfig& train, const ModelConfig& model,
                          std::uint32_t iteration) {
  StepUniforms u;
  // Has to come before the first assignment; it clears padding as well as fields.
  std::memset(&u, 0, sizeof u);
  u.worldToCamera[0] = camera.rotation[0];
  // The conjugate of a unit quaternion is its inverse rotation.
  u.worldToCamera[1] = -camera.rotation[1];
  u.worldToCamera[2] = -camera.rotation[2];
  u.worldToCamera[3] = -camera.rotation[3];
  u.cameraPosition[0] = camera.position.x;
  u.cameraPosition[1] = camera.position.y;
  u.cameraPosition[2] = camera.position.z;
  u.focalX = float((double(width) / 2.0) / std::tan(camera.fovX / 2.0));
  u.focalY = float((double(height) / 2.0) / std::tan(camera.fovY / 2.0));
  u.principalX = camera.cx * float(width);
  u.principalY = camera.cy * float(height);
  u.width = width;
  u.height = height;
  u.shDegree = model.shDegree;
  // Follows the degree the splats are stored with, which may differ from the model's degree in the
  // line above.
  u.shCoeffCount = shCoefficientCount(splats.shDegree);
  u.splatCount = std::uint32_t(splats.count());
  u.iteration = iteration;
  // A mode set in the training options wins over the one the splats carry.
  const RenderMode mode = train.renderMode.value_or(splats.renderMode);
  u.mipMode = mode == RenderMode::mip ? 1u : 0u;
  u.lrMean = scheduledRate(train.lrMean, train.lrMeanEnd, train.totalTrainIters, iteration);
  u.lrCoeffsDc = float(train.lrCoeffsDc);
  u.lrOpacity = float(train.lrOpacity);
  u.lrScale = scheduledRate(train.lrScale, train.lrScaleEnd, train.totalTrainIters, iteration);
  u.meanNoiseWeight = train.meanNoiseWeight;
  u.lowOpacityRelocateThreshold = train.lowOpacityRelocateThreshold;
  for (int i = 0; i < 3; ++i) u.background[i] = train.backgroundColor[i];
  return u;
}

}  // namespace orvane
