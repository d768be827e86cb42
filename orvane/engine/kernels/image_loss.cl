// The L1 image loss and its gradient, used when the SSIM term is off; the SSIM kernels reuse the
// per-pixel helpers for their L1 and alpha terms.

// The target colour as the loss compares it: composited over the background when the flags ask
// for it (a masked target is compared as it is).
inline float orvaneLossTarget(__global const uchar* target, size_t p, uint c, const LossUniforms* loss) {
  float t = (float)target[p * 4u + c] / 255.0f;
  if ((loss->flags & ORVANE_LOSS_BACKGROUND) != 0u && (loss->flags & ORVANE_LOSS_MASKED) == 0u)
    t += (1.0f - (float)target[p * 4u + 3u] / 255.0f) * loss->background[c];
  return t;
}

// A masked target's alpha weights every term of its pixel.
inline float orvaneLossWeight(__global const uchar* target, size_t p, const LossUniforms* loss) {
  return (loss->flags & ORVANE_LOSS_MASKED) != 0u ? (float)target[p * 4u + 3u] / 255.0f : 1.0f;
}

inline float orvaneSign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// The alpha-matching term of one pixel; writes its gradient and returns its loss.
inline float orvaneAlphaTerm(float renderedAlpha, __global const uchar* target, size_t p,
                             const LossUniforms* loss, float* gradient) {
  if ((loss->flags & ORVANE_LOSS_MATCH_ALPHA) == 0u) {
    *gradient = 0.0f;
    return 0.0f;
  }
  const float diff = renderedAlpha - (float)target[p * 4u + 3u] / 255.0f;
  *gradient = loss->alphaWeight * orvaneSign(diff);
  return loss->alphaWeight * fabs(diff);
}

__kernel void orvane_image_loss_l1_backward(__global const float* rendered,
                                            __global const uchar* target,
                                            __global float* imageGradient,
                                            __global float* lossAccumulator,
                                            __global const LossUniforms* lossUniforms,
                                            const RasterBandParams band) {
  __local float scratch[256];
  const LossUniforms loss = *lossUniforms;
  const uint x = get_global_id(0), y = get_global_id(1) + band.firstRow;
  float pixelLoss = 0.0f;
  if (x < loss.width && y < loss.height) {
    const size_t p = (size_t)y * loss.width + x;
    const float w = orvaneLossWeight(target, p, &loss);
    const float scale = loss.l1Weight * loss.pixelNorm * w;
    float l1 = 0.0f;
    for (uint c = 0; c < 3u; ++c) {
      const float diff = rendered[p * 4u + c] - orvaneLossTarget(target, p, c, &loss);
      l1 += fabs(diff);
      imageGradient[p * 4u + c] = scale * orvaneSign(diff);
    }
    float alphaGradient;
    pixelLoss = scale * l1 + orvaneAlphaTerm(rendered[p * 4u + 3u], target, p, &loss, &alphaGradient);
    imageGradient[p * 4u + 3u] = alphaGradient;
  }
  orvaneGroupAddFloat(pixelLoss, scratch, lossAccumulator);
}
