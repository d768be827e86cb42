// Projection of the splats into the view (KERNELS.md, "Projection"): centre, conic, opacity,
// colour, depth and screen box of every splat in view.

// Rotation matrix (row-major) of a quaternion w, x, y, z (common.cl).
static void orvane_rotation_matrix(float w, float x, float y, float z, float R[9]) {
  const float q[4] = {w, x, y, z};
  float M[3][3], unit[4], length;
  orvaneQuaternionRotation(q, M, unit, &length);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R[3 * i + j] = M[i][j];
}

static float orvane_clamp_ordered(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// One colour channel of the SH expansion at the unit view direction (x, y, z); `k` points at the
// splat's first coefficient of that channel (stride 3).
static float orvane_sh_channel(__global const float* k, uint degree, float x, float y, float z) {
  float v = ORVANE_SH_C0 * k[0];
  if (degree >= 1u) v = v - ORVANE_SH_C1 * y * k[3] + ORVANE_SH_C1 * z * k[6] - ORVANE_SH_C1 * x * k[9];
  if (degree >= 2u) {
    const float xx = x * x, yy = y * y, zz = z * z;
    v = v + ORVANE_SH_C2_0 * x * y * k[12] + ORVANE_SH_C2_1 * y * z * k[15] +
        ORVANE_SH_C2_2 * (2.0f * zz - xx - yy) * k[18] +
        ORVANE_SH_C2_3 * x * z * k[21] + ORVANE_SH_C2_4 * (xx - yy) * k[24];
    if (degree >= 3u) {
      v = v + ORVANE_SH_C3_0 * y * (3.0f * xx - yy) * k[27] +
          ORVANE_SH_C3_1 * x * y * z * k[30] +
          ORVANE_SH_C3_2 * y * (4.0f * zz - xx - yy) * k[33] +
          ORVANE_SH_C3_3 * z * (2.0f * zz - 3.0f * xx - 3.0f * yy) * k[36] +
          ORVANE_SH_C3_4 * x * (4.0f * zz - xx - yy) * k[39] +
          ORVANE_SH_C3_5 * z * (xx - yy) * k[42] +
          ORVANE_SH_C3_6 * x * (xx - 3.0f * yy) * k[45];
    }
  }
  return v + 0.5f;
}

// Projects splat i; returns 1 and fills `out` when the splat is in view.
static int orvane_project_splat(__global const float* transforms, __global const float* sh,
                                __global const float* opacity,
                                __global const StepUniforms* u, uint i,
                                ProjectedSplatGpu* out) {
  __global const float* tr = transforms + (size_t)i * 10u;
  float W[9];
  orvane_rotation_matrix(u->worldToCamera[0], u->worldToCamera[1], u->worldToCamera[2],
                         u->worldToCamera[3], W);
  const float d0 = tr[0] - u->cameraPosition[0];
  const float d1 = tr[1] - u->cameraPosition[1];
  const float d2 = tr[2] - u->cameraPosition[2];
  const float t0 = W[0] * d0 + W[1] * d1 + W[2] * d2;
  const float t1 = W[3] * d0 + W[4] * d1 + W[5] * d2;
  const float tz = W[6] * d0 + W[7] * d1 + W[8] * d2;
  if (!(tz > ORVANE_NEAR_PLANE) || !isfinite(t0) || !isfinite(t1) || !isfinite(tz)) return 0;

  const float fx = u->focalX, fy = u->focalY, px = u->principalX, py = u->principalY;
  const float Wf = (float)u->width, Hf = (float)u->height;
  const float cx = fx * (t0 / tz) + px;
  const float cy = fy * (t1 / tz) + py;

  // The Jacobian at a direction clamped to a margin around the frustum.
  const float tx = orvane_clamp_ordered(t0 / tz, -(px + ORVANE_FRUSTUM_MARGIN * Wf) / fx,
                                        (Wf - px + ORVANE_FRUSTUM_MARGIN * Wf) / fx);
  const float ty = orvane_clamp_ordered(t1 / tz, -(py + ORVANE_FRUSTUM_MARGIN * Hf) / fy,
                                        (Hf - py + ORVANE_FRUSTUM_MARGIN * Hf) / fy);
  const float J00 = fx / tz, J02 = -fx * tx / tz;
  const float J11 = fy / tz, J12 = -fy * ty / tz;

  float R[9];
  orvane_rotation_matrix(tr[3], tr[4], tr[5], tr[6], R);
  const float s[3] = {exp(tr[7]), exp(tr[8]), exp(tr[9])};
  float M[9];  // R S
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M[r * 3 + c] = R[r * 3 + c] * s[c];
  float V[9];  // W M
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      V[r * 3 + c] = W[r * 3 + 0] * M[c] + W[r * 3 + 1] * M[3 + c] + W[r * 3 + 2] * M[6 + c];
  float K0[3], K1[3];  // J W M
  for (int c = 0; c < 3; ++c) {
    K0[c] = J00 * V[c] + 0.0f * V[3 + c] + J02 * V[6 + c];
    K1[c] = 0.0f * V[c] + J11 * V[3 + c] + J12 * V[6 + c];
  }
  float s00 = K0[0] * K0[0] + K0[1] * K0[1] + K0[2] * K0[2];
  const float s01 = K0[0] * K1[0] + K0[1] * K1[1] + K0[2] * K1[2];
  float s11 = K1[0] * K1[0] + K1[1] * K1[1] + K1[2] * K1[2];
  const float det0 = s00 * s11 - s01 * s01;
  s00 = s00 + ORVANE_SCREEN_DILATION;
  s11 = s11 + ORVANE_SCREEN_DILATION;
  const float det = s00 * s11 - s01 * s01;
  if (!(det > 0.0f) || !isfinite(det)) return 0;

  float o = 1.0f / (1.0f + exp(-opacity[i]));
  if (u->mipMode != 0u) o = o * sqrt(det0 > 0.0f ? det0 / det : 0.0f);

  // Colour from the world-space view direction.
  const float len = sqrt(d0 * d0 + d1 * d1 + d2 * d2);
  const float vx = d0 / len, vy = d1 / len, vz = d2 / len;
  const uint coeffs = u->shCoeffCount;
  uint stored = 0u;
  while ((stored + 2u) * (stored + 2u) <= coeffs) ++stored;
  const uint degree = min(min(u->shDegree, stored), 3u);
  __global const float* k = sh + (size_t)i * 3u * coeffs;
  float color[3];
  for (int c = 0; c < 3; ++c) {
    const float v = orvane_sh_channel(k + c, degree, vx, vy, vz);
    color[c] = v > 0.0f ? v : 0.0f;
  }

  const float tau = fmax(log(255.0f * o), 0.0f);
  const float ex = sqrt(2.0f * tau * s00);
  const float ey = sqrt(2.0f * tau * s11);
  const float a = s11 / det, b = -s01 / det, cc = s00 / det;
  if (!isfinite(cx) || !isfinite(cy) || !isfinite(a) || !isfinite(b) || !isfinite(cc) ||
      !isfinite(o) || !isfinite(color[0]) || !isfinite(color[1]) || !isfinite(color[2]) ||
      !isfinite(ex) || !isfinite(ey))
    return 0;
  if (!(cx + ex > 0.0f && cx - ex < Wf && cy + ey > 0.0f && cy - ey < Hf)) return 0;

  out->centre[0] = cx;
  out->centre[1] = cy;
  out->conic[0] = a;
  out->conic[1] = b;
  out->conic[2] = cc;
  out->opacity = o;
  out->color[0] = color[0];
  out->color[1] = color[1];
  out->color[2] = color[2];
  out->depth = tz;
  out->extent[0] = ex;
  out->extent[1] = ey;
  out->visible = 1u;
  out->index = i;
  out->reserved[0] = 0u;
  out->reserved[1] = 0u;
  return 1;
}

// One record per splat at the splat's own row; a splat out of view gets an all-zero record with
// its index (the evaluation render filters on the visible flag).
__kernel void orvane_project_forward(__global const float* transforms, __global const float* sh,
                                     __global const float* opacity,
                                     __global ProjectedSplatGpu* projected,
                                     __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  if (i >= uniforms->splatCount) return;
  ProjectedSplatGpu record;
  if (!orvane_project_splat(transforms, sh, opacity, uniforms, i, &record)) {
    record.centre[0] = record.centre[1] = 0.0f;
    record.conic[0] = record.conic[1] = record.conic[2] = 0.0f;
    record.opacity = 0.0f;
    record.color[0] = record.color[1] = record.color[2] = 0.0f;
    record.depth = 0.0f;
    record.extent[0] = record.extent[1] = 0.0f;
    record.visible = 0u;
    record.index = i;
    record.reserved[0] = record.reserved[1] = 0u;
  }
  projected[i] = record;
}

// Only the splats in view, each at a slot taken from the counter (records 0 .. counter-1, in no
// particular order). The buffer holds at least one record per splat, so every slot is in range.
__kernel void orvane_project_forward_compact(__global const float* transforms,
                                             __global const float* sh,
                                             __global const float* opacity,
                                             __global ProjectedSplatGpu* projected,
                                             __global uint* visibleCounter,
                                             __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  if (i >= uniforms->splatCount) return;
  ProjectedSplatGpu record;
  if (!orvane_project_splat(transforms, sh, opacity, uniforms, i, &record)) return;
  const uint slot = atomic_inc(visibleCounter);
  if (slot < uniforms->splatCount) projected[slot] = record;
}
