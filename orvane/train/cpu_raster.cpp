/*
 * Draws a splat model on the CPU into packed 32-bit pixels. A first pass reduces each splat in
 * front of the camera to a round screen-space blob; a second blends those blobs at every pixel,
 * then adds the background. Blending follows the model's splat order, so reordering splats can
 * change the image.
 */
#include "orvane/train/cpu_raster.h"

#include <algorithm>
#include <cmath>

#include "orvane/train/decimation.h"
#include "orvane/train/pinhole.h"

namespace orvane {
namespace {

// What every pixel needs of one splat, worked out once per render.
struct ProjectedSplat {
  float u = 0;
  float v = 0;
  float spread = 0;  // max(2 r^2, 1e-6)
  float opacity = 0;
  // Never negative, but may exceed 1 until toByte clamps the blended sum.
  float color[3] = {0, 0, 0};
};

// A NaN channel (from a NaN colour coefficient) becomes 0 rather than an undefined conversion.
uint32_t toByte(float value) {
  if (!(value > 0.0f)) return 0;
  // Clamped before the conversion, which truncates: 0.5 gives 127.
  return static_cast<uint32_t>(std::min(value, 1.0f) * 255.0f);
}

}  // namespace

std::vector<uint32_t> renderCpu(const SplatData& splats, const Camera& camera, uint32_t width, uint32_t height,
                                Vec3 background) {
  const Pinhole pinhole = Pinhole::of(camera, width, height);
  const float focalSum = pinhole.fx + pinhole.fy;
  const std::size_t stride = 3 * std::size_t(shCoefficientCount(splats.shDegree));
  std::vector<ProjectedSplat> projected;
  projected.reserve(splats.count());
  for (std::size_t i = 0; i < splats.count(); ++i) {
    const Vec3 q = camera.worldToCamera(splatPosition(splats, i));
    // Must precede the division by q.z below.
    if (!Pinhole::inFront(q)) continue;
    const float* logScale = &splats.transforms[10 * i + 7];
    // Averaging the logs gives the geometric mean: scales 1, 1 and 8 give 2.
    const float s = std::exp((logScale[0] + logScale[1] + logScale[2]) / 3.0f);
    // The radius is in pixels: at least a pixel's worth, never a screen-filling blob.
    const float r = std::clamp(focalSum * s * 0.5f / q.z, 0.75f, 96.0f);
    ProjectedSplat p;
    p.u = pinhole.u(q);
    p.v = pinhole.v(q);
    p.spread = std::max(2.0f * r * r, 1e-6f);
    p.opacity = stableSigmoid(splats.opacity[i]);
    for (int c = 0; c < 3; ++c) p.color[c] = std::max(0.5f + kShC0 * splats.sh[stride * i + c], 0.0f);
    projected.push_back(p);
  }

  std::vector<uint32_t> image(std::size_t(width) * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float transmittance = 1.0f;
      float color[3] = {0, 0, 0};
      for (const ProjectedSplat& p : projected) {
        const float du = (static_cast<float>(x) + 0.5f) - p.u;
        const float dv = (static_cast<float>(y) + 0.5f) - p.v;
        const float d2 = (du * du + dv * dv) / p.spread;
        // Skips NaN distances too. Beyond this bound exp(-d2) is under 0.00013, well below the
        // 1/255 threshold, so only work is saved.
        if (!(d2 <= 9.0f)) continue;
        const float alpha = std::min(std::exp(-d2) * p.opacity, 0.999f);
        if (!(alpha >= 1.0f / 255.0f)) continue;
        // Uses the transmittance left by earlier splats, so it must run before the update below.
        for (int c = 0; c < 3; ++c) color[c] += transmittance * alpha * p.color[c];
        transmittance *= 1.0f - alpha;
        // Two splats at the 0.999 cap leave about 1e-6 and end the loop.
        if (transmittance <= 1e-4f) break;
      }
      const float back[3] = {background.x, background.y, background.z};
      for (int c = 0; c < 3; ++c) color[c] += transmittance * back[c];
      // Red sits in the lowest byte. The top byte is the splats' coverage, so a pixel showing only
      // background has 0 there.
      image[std::size_t(y) * width + x] = toByte(color[0]) | toByte(color[1]) << 8 | toByte(color[2]) << 16 |
                                          toByte(1.0f - transmittance) << 24;
    }
  }
  return image;
}

}  // namespace orvane
