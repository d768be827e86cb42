/*
 * Projects the splat centres through Pinhole, drops those behind the camera or off the image, and
 * nudges the remaining splats' DC triples towards the target pixel. The loss is the mean absolute
 * colour error measured before the nudge, so it describes the model as it came in; with no visible
 * splat it is 0.
 */
#include "orvane/train/cpu_step.h"

#include <algorithm>
#include <cmath>

#include "orvane/data/image_io.h"
#include "orvane/train/pinhole.h"

namespace orvane {

TrainStepResult cpuTrainStep(SplatData& splats, const Image& target, const Camera& camera, double lrCoeffsDc) {
  const std::vector<uint32_t> pixels = packedRgba(target);
  const Pinhole pinhole = Pinhole::of(camera, target.width, target.height);
  // The shown colour is 0.5 + kShC0 * dc, so its slope in dc is kShC0 and error * move is a
  // gradient step on half the squared error, not on the reported absolute error.
  const float move = -static_cast<float>(lrCoeffsDc) * kShC0;
  const std::size_t stride = 3 * std::size_t(shCoefficientCount(splats.shDegree));
  double errorSum = 0;
  uint32_t visible = 0;
  for (std::size_t i = 0; i < splats.count(); ++i) {
    const Vec3 q = camera.worldToCamera(splatPosition(splats, i));
    if (!Pinhole::inFront(q)) continue;
    const float u = pinhole.u(q), v = pinhole.v(q);
    if (!pinhole.onScreen(u, v)) continue;
    const auto column = std::min<uint32_t>(target.width - 1, static_cast<uint32_t>(std::floor(u)));
    const auto row = std::min<uint32_t>(target.height - 1, static_cast<uint32_t>(std::floor(v)));
    const uint32_t pixel = pixels[std::size_t(row) * target.width + column];
    float* dc = &splats.sh[stride * i];
    float absError = 0;
    for (int c = 0; c < 3; ++c) {
      const float wanted = static_cast<float>((pixel >> (8 * c)) & 0xFF) / 255.0f;
      const float error = (0.5f + kShC0 * dc[c]) - wanted;
      dc[c] += error * move;
      absError += std::fabs(error);
    }
    errorSum += absError / 3.0f;
    ++visible;
  }
  TrainStepResult result;
  result.visible = visible;
  result.loss = visible == 0 ? 0.0f : static_cast<float>(errorSum / visible);
  return result;
}

}  // namespace orvane
