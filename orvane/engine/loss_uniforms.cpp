/*
 * Condenses a target image and the training options into one block of loss constants, and picks a
 * band height from the larger image side. The flags are settled before the weights, because the
 * alpha weight depends on the match-alpha flag.
 */
#include "orvane/engine/loss_uniforms.h"

#include <algorithm>
#include <cstring>

namespace orvane {

LossUniforms makeLossUniforms(const Image& target, const TrainConfig& train) {
  LossUniforms u;
  // The flags are only ever OR-ed in below, so they have to start from zero.
  std::memset(&u, 0, sizeof u);
  u.width = target.width;
  u.height = target.height;
  const double pixels = double(target.width) * double(target.height);
  const float lambda = train.ssimWeight;
  const bool background = train.backgroundColor[0] != 0 || train.backgroundColor[1] != 0 ||
                          train.backgroundColor[2] != 0;
  if (target.hasAlpha && target.alphaMode == AlphaMode::masked) u.flags |= ORVANE_LOSS_MASKED;
  if (target.hasAlpha && target.alphaMode == AlphaMode::transparent && train.matchAlphaWeight > 0)
    u.flags |= ORVANE_LOSS_MATCH_ALPHA;
  if (target.hasAlpha && background) u.flags |= ORVANE_LOSS_BACKGROUND;
  // An ssimWeight of 0.2 gives 0.8 here and -0.2 for SSIM; zero or less leaves pure L1.
  u.l1Weight = lambda > 0 ? 1.0f - lambda : 1.0f;
  // Averages over three channels: 2x2 pixels give 1/12. The floor of 1 keeps an empty image from
  // dividing by zero.
  u.pixelNorm = float(1.0 / std::max(3.0 * pixels, 1.0));
  u.alphaWeight = (u.flags & ORVANE_LOSS_MATCH_ALPHA) != 0
                      ? float(double(train.matchAlphaWeight) / std::max(pixels, 1.0))
                      : 0.0f;
  u.negSsimWeight = lambda > 0 ? -lambda : 0.0f;
  for (int i = 0; i < 3; ++i) u.background[i] = train.backgroundColor[i];
  return u;
}

std::uint32_t scanlineBandRows(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max(width, height);
  if (side <= 383) return 32;
  if (side <= 511) return 16;
  return 8;
}

}  // namespace orvane
