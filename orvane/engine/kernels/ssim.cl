// SSIM loss: a single-channel seven-pass chain that the step never dispatches (kept in the
// kernel set), the RGB seven-pass chain and the fused RGB kernel. Both RGB paths compute the same
// loss and image gradient: the L1 term, the alpha term and lambda times the mean of 1 - SSIM.

__kernel void orvane_ssim_make_moments(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_h(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_v(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_partials_l1(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_h(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_v(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_finalize_grad(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

// 11-tap Gaussian window, sigma 1.5, normalised; zero padding outside the image.
__constant float kOrvaneSsimWindow[11] = {
    1.028380084e-03f, 7.598758135e-03f, 3.600077213e-02f, 1.093606895e-01f, 2.130055377e-01f,
    2.660117249e-01f, 2.130055377e-01f, 1.093606895e-01f, 3.600077213e-02f, 7.598758135e-03f,
    1.028380084e-03f};
#define ORVANE_SSIM_RADIUS 5
#define ORVANE_SSIM_C1 1e-4f
#define ORVANE_SSIM_C2 9e-4f

// SSIM of one pixel and channel from its blurred moments, and the loss gradient with respect to
// the blurred moments of the render, g (A, B, Cxy) with g = -lambda w / 3P.
inline float orvaneSsimPartials(float mx, float exx, float exy, float my, float eyy, float g,
                                float* partials) {
  const float vx = exx - mx * mx, vy = eyy - my * my, cxy = exy - mx * my;
  const float n1 = 2.0f * mx * my + ORVANE_SSIM_C1, n2 = 2.0f * cxy + ORVANE_SSIM_C2;
  const float d1 = mx * mx + my * my + ORVANE_SSIM_C1, d2 = vx + vy + ORVANE_SSIM_C2;
  const float s = (n1 * n2) / (d1 * d2);
  const float sMu = 2.0f * my * n2 / (d1 * d2) - s * 2.0f * mx / d1;
  const float sVar = -s / d2;
  const float sCov = 2.0f * n1 / (d1 * d2);
  partials[0] = g * (sMu - 2.0f * mx * sVar - my * sCov);
  partials[1] = g * sVar;
  partials[2] = g * sCov;
  return s;
}

// Pass 1 (z = channel): per pixel and channel the moments x, x^2, xy, y (A) and y^2 (B). The
// first slice also writes the alpha gradient and adds the alpha term of the loss.
__kernel void orvane_ssim_make_moments_rgb(__global const float* rendered,
    __global const uchar* target,
    __global float* momentsA,
    __global float* momentsB,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  __local float scratch[256];
  const uint x = get_global_id(0), y = get_global_id(1), c = get_global_id(2);
  const bool inside = x < loss.width && y < loss.height;
  const size_t p = (size_t)y * loss.width + x;
  float alphaLoss = 0.0f;
  if (inside) {
    const float xv = rendered[p * 4u + c];
    const float yv = orvaneLossTarget(target, p, c, &loss);
    __global float* a = momentsA + (p * 3u + c) * 4u;
    a[0] = xv;
    a[1] = xv * xv;
    a[2] = xv * yv;
    a[3] = yv;
    momentsB[p * 3u + c] = yv * yv;
    if (c == 0u) {
      float gradient;
      alphaLoss = orvaneAlphaTerm(rendered[p * 4u + 3u], target, p, &loss, &gradient);
      imageGradient[p * 4u + 3u] = gradient;
    }
  }
  // Every slice takes part (a barrier under a branch is easy to get wrong); only slice 0 adds.
  orvaneGroupAddFloat(alphaLoss, scratch, lossAccumulator);
}

// Horizontal or vertical blur of `count` floats of each pixel's channel record (stride floats
// apart per channel record, records 3 per pixel).
inline void orvaneSsimBlur(__global const float* in, __global float* out, uint stride, uint count,
                           uint width, uint height, int stepX, int stepY) {
  const uint x = get_global_id(0), y = get_global_id(1), c = get_global_id(2);
  if (x >= width || y >= height) return;
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = -ORVANE_SSIM_RADIUS; k <= ORVANE_SSIM_RADIUS; ++k) {
    const int sx = (int)x + k * stepX, sy = (int)y + k * stepY;
    if (sx < 0 || sy < 0 || sx >= (int)width || sy >= (int)height) continue;
    const float w = kOrvaneSsimWindow[k + ORVANE_SSIM_RADIUS];
    __global const float* src = in + (((size_t)sy * width + (uint)sx) * 3u + c) * stride;
    for (uint m = 0; m < count; ++m) sums[m] += w * src[m];
  }
  __global float* dst = out + (((size_t)y * width + x) * 3u + c) * stride;
  for (uint m = 0; m < count; ++m) dst[m] = sums[m];
}

__kernel void orvane_ssim_blur_moments_h_rgb(__global const float* momentsA,
    __global const float* momentsB,
    __global float* blurA,
    __global float* blurB,
    const LossUniforms loss) {
  orvaneSsimBlur(momentsA, blurA, 4u, 4u, loss.width, loss.height, 1, 0);
  orvaneSsimBlur(momentsB, blurB, 1u, 1u, loss.width, loss.height, 1, 0);
}

__kernel void orvane_ssim_blur_moments_v_rgb(__global const float* blurHA,
    __global const float* blurHB,
    __global float* blurA,
    __global float* blurB,
    const LossUniforms loss) {
  orvaneSsimBlur(blurHA, blurA, 4u, 4u, loss.width, loss.height, 0, 1);
  orvaneSsimBlur(blurHB, blurB, 1u, 1u, loss.width, loss.height, 0, 1);
}

// Pass 4 (one item per pixel): the SSIM term of the loss and its partials, and the L1 term with
// its gradient, which the finalise pass completes.
__kernel void orvane_ssim_partials_l1_rgb(__global const uchar* target,
    __global const float* momentsA,
    __global const float* blurA,
    __global const float* blurB,
    __global float* partials,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  __local float scratch[256];
  const uint x = get_global_id(0), y = get_global_id(1);
  float pixelLoss = 0.0f;
  if (x < loss.width && y < loss.height) {
    const size_t p = (size_t)y * loss.width + x;
    const float w = orvaneLossWeight(target, p, &loss);
    const float lambda = -loss.negSsimWeight;
    const float l1Scale = loss.l1Weight * loss.pixelNorm * w;
    const float g = -lambda * loss.pixelNorm * w;
    float l1 = 0.0f, dissimilarity = 0.0f;
    for (uint c = 0; c < 3u; ++c) {
      __global const float* a = momentsA + (p * 3u + c) * 4u;
      __global const float* b = blurA + (p * 3u + c) * 4u;
      float part[3];
      const float s = orvaneSsimPartials(b[0], b[1], b[2], b[3], blurB[p * 3u + c], g, part);
      dissimilarity += 1.0f - s;
      __global float* out = partials + (p * 3u + c) * 4u;
      out[0] = part[0];
      out[1] = part[1];
      out[2] = part[2];
      const float diff = a[0] - a[3];
      l1 += fabs(diff);
      imageGradient[p * 4u + c] = l1Scale * orvaneSign(diff);
    }
    pixelLoss = l1Scale * l1 + lambda * loss.pixelNorm * w * dissimilarity;
  }
  orvaneGroupAddFloat(pixelLoss, scratch, lossAccumulator);
}

__kernel void orvane_ssim_blur_partials_h_rgb(__global const float* partials,
    __global float* blurred,
    const LossUniforms loss) {
  orvaneSsimBlur(partials, blurred, 4u, 3u, loss.width, loss.height, 1, 0);
}

__kernel void orvane_ssim_blur_partials_v_rgb(__global const float* blurredH,
    __global float* partials,
    const LossUniforms loss) {
  orvaneSsimBlur(blurredH, partials, 4u, 3u, loss.width, loss.height, 0, 1);
}

// Pass 7: dLoss/dx += blur(gA) + 2 x blur(gB) + y blur(gCxy) (the zero-padded blur is its own
// transpose).
__kernel void orvane_ssim_finalize_grad_rgb(__global const float* momentsA,
    __global const float* partials,
    __global float* imageGradient,
    const LossUniforms loss) {
  const uint x = get_global_id(0), y = get_global_id(1);
  if (x >= loss.width || y >= loss.height) return;
  const size_t p = (size_t)y * loss.width + x;
  for (uint c = 0; c < 3u; ++c) {
    __global const float* a = momentsA + (p * 3u + c) * 4u;
    __global const float* b = partials + (p * 3u + c) * 4u;
    imageGradient[p * 4u + c] += b[0] + 2.0f * a[0] * b[1] + a[3] * b[2];
  }
}

// The whole loss in one pass over an ORVANE_FUSED_SSIM_TILE (16) square tile. The gradient of a pixel needs the partials 5
// pixels around it, which need the blurred moments there, which need the raw moments 10 pixels
// around the tile: raw 36 x 36, blurred and partials 26 x 26, output 16 x 16, one channel at a time.
#define ORVANE_FUSED_TILE ((int)ORVANE_FUSED_SSIM_TILE)
#define ORVANE_FUSED_RAW (ORVANE_FUSED_TILE + 4 * ORVANE_SSIM_RADIUS)
#define ORVANE_FUSED_MID (ORVANE_FUSED_TILE + 2 * ORVANE_SSIM_RADIUS)
#define ORVANE_FUSED_RAW_AREA (ORVANE_FUSED_RAW * ORVANE_FUSED_RAW)
#define ORVANE_FUSED_HB_AREA (ORVANE_FUSED_RAW * ORVANE_FUSED_MID)
#define ORVANE_FUSED_MID_AREA (ORVANE_FUSED_MID * ORVANE_FUSED_MID)

__kernel void orvane_ssim_fused_loss_grad_rgb(__global const float* rendered,
    __global const uchar* target,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  // raw: x then y over 36 x 36; later the three partials over 26 x 26.
  __local float raw[2 * ORVANE_FUSED_RAW_AREA];
  // hb: five horizontally blurred moments over 36 rows x 26 columns; later the three
  // horizontally blurred partials over 26 rows x 16 columns.
  __local float hb[5 * ORVANE_FUSED_HB_AREA];
  __local float scratch[256];
  const int W = (int)loss.width, H = (int)loss.height;
  const uint lx = get_local_id(0), ly = get_local_id(1);
  const uint lid = lx + ly * ORVANE_FUSED_TILE;
  const uint groupSize = ORVANE_FUSED_TILE * ORVANE_FUSED_TILE;
  const int x0 = (int)(get_group_id(0) * ORVANE_FUSED_TILE);
  const int y0 = (int)(get_group_id(1) * ORVANE_FUSED_TILE);
  const int x = x0 + (int)lx, y = y0 + (int)ly;
  const bool inside = x < W && y < H;
  const size_t p = inside ? (size_t)y * (size_t)W + (size_t)x : 0u;
  const float lambda = -loss.negSsimWeight;
  float gradient[3] = {0.0f, 0.0f, 0.0f};
  float pixelLoss = 0.0f;

  for (uint c = 0; c < 3u; ++c) {
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < ORVANE_FUSED_RAW_AREA; i += groupSize) {
      const int X = x0 - 2 * ORVANE_SSIM_RADIUS + (int)(i % ORVANE_FUSED_RAW);
      const int Y = y0 - 2 * ORVANE_SSIM_RADIUS + (int)(i / ORVANE_FUSED_RAW);
      float xv = 0.0f, yv = 0.0f;
      if (X >= 0 && Y >= 0 && X < W && Y < H) {
        const size_t q = (size_t)Y * (size_t)W + (size_t)X;
        xv = rendered[q * 4u + c];
        yv = orvaneLossTarget(target, q, c, &loss);
      }
      raw[i] = xv;
      raw[ORVANE_FUSED_RAW_AREA + i] = yv;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < ORVANE_FUSED_HB_AREA; i += groupSize) {
      const uint row = i / ORVANE_FUSED_MID, col = i % ORVANE_FUSED_MID;
      float m[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = -ORVANE_SSIM_RADIUS; k <= ORVANE_SSIM_RADIUS; ++k) {
        const uint r = row * ORVANE_FUSED_RAW + col + ORVANE_SSIM_RADIUS + k;
        const float w = kOrvaneSsimWindow[k + ORVANE_SSIM_RADIUS];
        const float xv = raw[r], yv = raw[ORVANE_FUSED_RAW_AREA + r];
        m[0] += w * xv;
        m[1] += w * (xv * xv);
        m[2] += w * (xv * yv);
        m[3] += w * yv;
        m[4] += w * (yv * yv);
      }
      for (int k = 0; k < 5; ++k) hb[k * ORVANE_FUSED_HB_AREA + i] = m[k];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < ORVANE_FUSED_MID_AREA; i += groupSize) {
      const uint row = i / ORVANE_FUSED_MID, col = i % ORVANE_FUSED_MID;
      const int X = x0 - ORVANE_SSIM_RADIUS + (int)col, Y = y0 - ORVANE_SSIM_RADIUS + (int)row;
      float part[3] = {0.0f, 0.0f, 0.0f};
      if (X >= 0 && Y >= 0 && X < W && Y < H) {
        float m[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int k = -ORVANE_SSIM_RADIUS; k <= ORVANE_SSIM_RADIUS; ++k) {
          const uint r = (row + ORVANE_SSIM_RADIUS + k) * ORVANE_FUSED_MID + col;
          const float w = kOrvaneSsimWindow[k + ORVANE_SSIM_RADIUS];
          for (int j = 0; j < 5; ++j) m[j] += w * hb[j * ORVANE_FUSED_HB_AREA + r];
        }
        const size_t q = (size_t)Y * (size_t)W + (size_t)X;
        const float w = orvaneLossWeight(target, q, &loss);
        const float s = orvaneSsimPartials(m[0], m[1], m[2], m[3], m[4], -lambda * loss.pixelNorm * w, part);
        const bool core = row >= ORVANE_SSIM_RADIUS && row < ORVANE_SSIM_RADIUS + ORVANE_FUSED_TILE &&
                          col >= ORVANE_SSIM_RADIUS && col < ORVANE_SSIM_RADIUS + ORVANE_FUSED_TILE;
        if (core) pixelLoss += lambda * loss.pixelNorm * w * (1.0f - s);
      }
      for (int k = 0; k < 3; ++k) raw[k * ORVANE_FUSED_MID_AREA + i] = part[k];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = lid; i < ORVANE_FUSED_MID * ORVANE_FUSED_TILE; i += groupSize) {
      const uint row = i / ORVANE_FUSED_TILE, col = i % ORVANE_FUSED_TILE;
      float b[3] = {0.0f, 0.0f, 0.0f};
      for (int k = -ORVANE_SSIM_RADIUS; k <= ORVANE_SSIM_RADIUS; ++k) {
        const uint r = row * ORVANE_FUSED_MID + col + ORVANE_SSIM_RADIUS + k;
        const float w = kOrvaneSsimWindow[k + ORVANE_SSIM_RADIUS];
        for (int j = 0; j < 3; ++j) b[j] += w * raw[j * ORVANE_FUSED_MID_AREA + r];
      }
      for (int j = 0; j < 3; ++j) hb[j * ORVANE_FUSED_MID * ORVANE_FUSED_TILE + i] = b[j];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (inside) {
      float b[3] = {0.0f, 0.0f, 0.0f};
      for (int k = -ORVANE_SSIM_RADIUS; k <= ORVANE_SSIM_RADIUS; ++k) {
        const uint r = (ly + ORVANE_SSIM_RADIUS + k) * ORVANE_FUSED_TILE + lx;
        const float w = kOrvaneSsimWindow[k + ORVANE_SSIM_RADIUS];
        for (int j = 0; j < 3; ++j) b[j] += w * hb[j * ORVANE_FUSED_MID * ORVANE_FUSED_TILE + r];
      }
      const float xv = rendered[p * 4u + c];
      const float yv = orvaneLossTarget(target, p, c, &loss);
      gradient[c] = b[0] + 2.0f * xv * b[1] + yv * b[2];
    }
  }

  if (inside) {
    const float w = orvaneLossWeight(target, p, &loss);
    const float l1Scale = loss.l1Weight * loss.pixelNorm * w;
    float l1 = 0.0f;
    for (uint c = 0; c < 3u; ++c) {
      const float diff = rendered[p * 4u + c] - orvaneLossTarget(target, p, c, &loss);
      l1 += fabs(diff);
      imageGradient[p * 4u + c] = l1Scale * orvaneSign(diff) + gradient[c];
    }
    float alphaGradient;
    pixelLoss += l1Scale * l1 + orvaneAlphaTerm(rendered[p * 4u + 3u], target, p, &loss, &alphaGradient);
    imageGradient[p * 4u + 3u] = alphaGradient;
  }
  orvaneGroupAddFloat(pixelLoss, scratch, lossAccumulator);
}
