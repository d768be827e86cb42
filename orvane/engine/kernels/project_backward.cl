// Projection backward: the chain rule from a record's centre, conic, opacity and colour gradients
// to its splat's position, quaternion, log-scales, SH coefficients and opacity logit. The forward
// quantities are recomputed from the splat's parameters as the projection computes them.

// The real SH basis up to degree 3 at unit direction (x, y, z) and its partial derivatives.
inline void orvaneShBasis(float x, float y, float z, float b[16], float bx[16], float by[16], float bz[16]) {
  const float C2[5] = {ORVANE_SH_C2_0, ORVANE_SH_C2_1, ORVANE_SH_C2_2, ORVANE_SH_C2_3, ORVANE_SH_C2_4};
  const float C3[7] = {ORVANE_SH_C3_0, ORVANE_SH_C3_1, ORVANE_SH_C3_2, ORVANE_SH_C3_3,
                       ORVANE_SH_C3_4, ORVANE_SH_C3_5, ORVANE_SH_C3_6};
  const float xx = x * x, yy = y * y, zz = z * z;
  for (int i = 0; i < 16; ++i) bx[i] = 0.0f, by[i] = 0.0f, bz[i] = 0.0f;
  b[0] = ORVANE_SH_C0;
  b[1] = -ORVANE_SH_C1 * y, by[1] = -ORVANE_SH_C1;
  b[2] = ORVANE_SH_C1 * z, bz[2] = ORVANE_SH_C1;
  b[3] = -ORVANE_SH_C1 * x, bx[3] = -ORVANE_SH_C1;
  b[4] = C2[0] * x * y, bx[4] = C2[0] * y, by[4] = C2[0] * x;
  b[5] = C2[1] * y * z, by[5] = C2[1] * z, bz[5] = C2[1] * y;
  b[6] = C2[2] * (2.0f * zz - xx - yy), bx[6] = -2.0f * C2[2] * x, by[6] = -2.0f * C2[2] * y,
  bz[6] = 4.0f * C2[2] * z;
  b[7] = C2[3] * x * z, bx[7] = C2[3] * z, bz[7] = C2[3] * x;
  b[8] = C2[4] * (xx - yy), bx[8] = 2.0f * C2[4] * x, by[8] = -2.0f * C2[4] * y;
  b[9] = C3[0] * y * (3.0f * xx - yy), bx[9] = C3[0] * 6.0f * x * y, by[9] = C3[0] * (3.0f * xx - 3.0f * yy);
  b[10] = C3[1] * x * y * z, bx[10] = C3[1] * y * z, by[10] = C3[1] * x * z, bz[10] = C3[1] * x * y;
  b[11] = C3[2] * y * (4.0f * zz - xx - yy), bx[11] = C3[2] * (-2.0f * x * y),
  by[11] = C3[2] * (4.0f * zz - xx - 3.0f * yy), bz[11] = C3[2] * 8.0f * y * z;
  b[12] = C3[3] * z * (2.0f * zz - 3.0f * xx - 3.0f * yy), bx[12] = C3[3] * (-6.0f * x * z),
  by[12] = C3[3] * (-6.0f * y * z), bz[12] = C3[3] * (6.0f * zz - 3.0f * xx - 3.0f * yy);
  b[13] = C3[4] * x * (4.0f * zz - xx - yy), bx[13] = C3[4] * (4.0f * zz - 3.0f * xx - yy),
  by[13] = C3[4] * (-2.0f * x * y), bz[13] = C3[4] * 8.0f * x * z;
  b[14] = C3[5] * z * (xx - yy), bx[14] = C3[5] * 2.0f * x * z, by[14] = C3[5] * (-2.0f * y * z),
  bz[14] = C3[5] * (xx - yy);
  b[15] = C3[6] * x * (xx - 3.0f * yy), bx[15] = C3[6] * (3.0f * xx - 3.0f * yy), by[15] = C3[6] * (-6.0f * x * y);
}

// One item per visible record position; each splat has at most one record, so plain writes.
__kernel void orvane_project_backward_fd(__global const float* transforms, __global const float* sh,
                                         __global const float* opacity,
                                         __global const ProjectedSplatGpu* projected,
                                         __global const VisibleGradientGpu* visibleGradients,
                                         __global float* transformsGradient,
                                         __global float* shGradient,
                                         __global float* opacityGradient,
                                         __global float* backwardSplatValues,
                                         __global const StepUniforms* uniforms) {
  const uint position = get_global_id(0);
  if (position >= uniforms->visibleCount) return;
  const StepUniforms u = *uniforms;
  const uint s = projected[position].index;
  const VisibleGradientGpu vg = visibleGradients[position];
  __global const float* tr = transforms + (size_t)s * 10u;

  // Forward, as the projection computes it.
  float W[3][3], camUnit[4], camLength;
  orvaneQuaternionRotation(u.worldToCamera, W, camUnit, &camLength);
  const float d[3] = {tr[0] - u.cameraPosition[0], tr[1] - u.cameraPosition[1], tr[2] - u.cameraPosition[2]};
  float t[3];
  for (int i = 0; i < 3; ++i) t[i] = W[i][0] * d[0] + W[i][1] * d[1] + W[i][2] * d[2];
  const float z = t[2];
  const float fx = u.focalX, fy = u.focalY;
  const float Wd = (float)u.width, Hd = (float)u.height;
  const float ratioX = t[0] / z, ratioY = t[1] / z;
  const float loX = -(u.principalX + ORVANE_FRUSTUM_MARGIN * Wd) / fx;
  const float hiX = (Wd - u.principalX + ORVANE_FRUSTUM_MARGIN * Wd) / fx;
  const float loY = -(u.principalY + ORVANE_FRUSTUM_MARGIN * Hd) / fy;
  const float hiY = (Hd - u.principalY + ORVANE_FRUSTUM_MARGIN * Hd) / fy;
  const bool clampedX = ratioX < loX || ratioX > hiX, clampedY = ratioY < loY || ratioY > hiY;
  const float cu = ratioX < loX ? loX : (ratioX > hiX ? hiX : ratioX);
  const float cv = ratioY < loY ? loY : (ratioY > hiY ? hiY : ratioY);
  const float J[2][3] = {{fx / z, 0.0f, -fx * cu / z}, {0.0f, fy / z, -fy * cv / z}};

  const float q[4] = {tr[3], tr[4], tr[5], tr[6]};
  float R[3][3], qUnit[4], qLength;
  const bool rotates = orvaneQuaternionRotation(q, R, qUnit, &qLength);
  const float sc[3] = {exp(tr[7]), exp(tr[8]), exp(tr[9])};
  float M[3][3], V[3][3], K[2][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[i][j] = R[i][j] * sc[j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) V[i][j] = W[i][0] * M[0][j] + W[i][1] * M[1][j] + W[i][2] * M[2][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) K[i][j] = J[i][0] * V[0][j] + J[i][1] * V[1][j] + J[i][2] * V[2][j];
  const float s00 = K[0][0] * K[0][0] + K[0][1] * K[0][1] + K[0][2] * K[0][2];
  const float s01 = K[0][0] * K[1][0] + K[0][1] * K[1][1] + K[0][2] * K[1][2];
  const float s11 = K[1][0] * K[1][0] + K[1][1] * K[1][1] + K[1][2] * K[1][2];
  const float det0 = s00 * s11 - s01 * s01;
  const float a00 = s00 + ORVANE_SCREEN_DILATION, a11 = s11 + ORVANE_SCREEN_DILATION;
  const float det = a00 * a11 - s01 * s01;
  const float logit = opacity[s];
  const float sig = 1.0f / (1.0f + exp(-logit));

  // Opacity and, in mip mode, its compensation factor sqrt(det0 / det).
  float dS00 = 0.0f, dS01 = 0.0f, dS11 = 0.0f;
  float factor = 1.0f;
  if (u.mipMode != 0u) {
    const float ratio = det0 > 0.0f ? det0 / det : 0.0f;
    factor = sqrt(ratio);
    if (ratio > 0.0f) {
      const float dRatio = vg.opacity * sig * 0.5f / factor;
      const float dDet0 = dRatio / det, dDet = -dRatio * det0 / (det * det);
      dS00 += dDet0 * s11 + dDet * a11;
      dS11 += dDet0 * s00 + dDet * a00;
      dS01 += (dDet0 + dDet) * (-2.0f * s01);
    }
  }
  opacityGradient[s] = vg.opacity * factor * sig * (1.0f - sig);

  // Conic (a11 / det, -s01 / det, a00 / det).
  {
    const float inv = 1.0f / det, inv2 = inv * inv;
    const float ga = vg.conic[0], gb = vg.conic[1], gc = vg.conic[2];
    dS00 += ga * (-a11 * a11 * inv2) + gb * (s01 * a11 * inv2) + gc * (inv - a00 * a11 * inv2);
    dS11 += ga * (inv - a11 * a00 * inv2) + gb * (s01 * a00 * inv2) + gc * (-a00 * a00 * inv2);
    dS01 += ga * (2.0f * s01 * a11 * inv2) + gb * (-inv - 2.0f * s01 * s01 * inv2) +
            gc * (2.0f * s01 * a00 * inv2);
  }

  // Sigma2 = K K^T.
  float dK[2][3];
  for (int j = 0; j < 3; ++j) {
    dK[0][j] = 2.0f * dS00 * K[0][j] + dS01 * K[1][j];
    dK[1][j] = dS01 * K[0][j] + 2.0f * dS11 * K[1][j];
  }
  // K = J V.
  float dJ[2][3], dV[3][3];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) dJ[i][j] = dK[i][0] * V[j][0] + dK[i][1] * V[j][1] + dK[i][2] * V[j][2];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) dV[i][j] = J[0][i] * dK[0][j] + J[1][i] * dK[1][j];
  // V = W M, M = R S.
  float dM[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) dM[i][j] = W[0][i] * dV[0][j] + W[1][i] * dV[1][j] + W[2][i] * dV[2][j];
  float dR[3][3], dLogScale[3];
  for (int j = 0; j < 3; ++j) {
    float ds = 0.0f;
    for (int i = 0; i < 3; ++i) {
      dR[i][j] = dM[i][j] * sc[j];
      ds += dM[i][j] * R[i][j];
    }
    dLogScale[j] = ds * sc[j];
  }
  float dq[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (rotates) {
    const float w = qUnit[0], x = qUnit[1], y = qUnit[2], zq = qUnit[3];
    float du[4];
    du[0] = 2.0f * (-zq * dR[0][1] + y * dR[0][2] + zq * dR[1][0] - x * dR[1][2] - y * dR[2][0] + x * dR[2][1]);
    du[1] = 2.0f * (y * dR[0][1] + zq * dR[0][2] + y * dR[1][0] - 2.0f * x * dR[1][1] - w * dR[1][2] +
                    zq * dR[2][0] + w * dR[2][1] - 2.0f * x * dR[2][2]);
    du[2] = 2.0f * (-2.0f * y * dR[0][0] + x * dR[0][1] + w * dR[0][2] + x * dR[1][0] + zq * dR[1][2] -
                    w * dR[2][0] + zq * dR[2][1] - 2.0f * y * dR[2][2]);
    du[3] = 2.0f * (-2.0f * zq * dR[0][0] - w * dR[0][1] + x * dR[0][2] + w * dR[1][0] -
                    2.0f * zq * dR[1][1] + y * dR[1][2] + x * dR[2][0] + y * dR[2][1]);
    const float along = du[0] * w + du[1] * x + du[2] * y + du[3] * zq;
    for (int i = 0; i < 4; ++i) dq[i] = (du[i] - qUnit[i] * along) / qLength;
  }

  // J and the centre depend on t.
  float dt[3] = {0.0f, 0.0f, 0.0f};
  const float z2 = z * z;
  dt[0] += vg.centre[0] * fx / z;
  dt[2] += -vg.centre[0] * fx * t[0] / z2;
  dt[1] += vg.centre[1] * fy / z;
  dt[2] += -vg.centre[1] * fy * t[1] / z2;
  dt[2] += -dJ[0][0] * fx / z2 - dJ[1][1] * fy / z2;
  if (clampedX) {
    dt[2] += dJ[0][2] * fx * cu / z2;
  } else {  // J02 = -fx tx / z^2
    dt[0] += -dJ[0][2] * fx / z2;
    dt[2] += dJ[0][2] * 2.0f * fx * t[0] / (z2 * z);
  }
  if (clampedY) {
    dt[2] += dJ[1][2] * fy * cv / z2;
  } else {
    dt[1] += -dJ[1][2] * fy / z2;
    dt[2] += dJ[1][2] * 2.0f * fy * t[1] / (z2 * z);
  }
  float dp[3];
  for (int i = 0; i < 3; ++i) dp[i] = W[0][i] * dt[0] + W[1][i] * dt[1] + W[2][i] * dt[2];

  // Colour: SH at the world view direction, clamped at 0 from below.
  const uint stored = u.shCoeffCount;
  uint storedDegree = 0u;
  while ((storedDegree + 2u) * (storedDegree + 2u) <= stored) ++storedDegree;
  const uint degree = min(min(u.shDegree, storedDegree), 3u);
  const uint used = (degree + 1u) * (degree + 1u);
  const float len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const float dir[3] = {d[0] / len, d[1] / len, d[2] / len};
  float b[16], bx[16], by[16], bz[16];
  orvaneShBasis(dir[0], dir[1], dir[2], b, bx, by, bz);
  __global const float* coeffs = sh + (size_t)s * 3u * stored;
  __global float* coeffGradient = shGradient + (size_t)s * 3u * stored;
  float dDir[3] = {0.0f, 0.0f, 0.0f};
  for (uint c = 0; c < 3u; ++c) {
    float sum = 0.5f;
    for (uint k = 0; k < used; ++k) sum += b[k] * coeffs[3u * k + c];
    const float dColor = sum > 0.0f ? vg.color[c] : 0.0f;
    for (uint k = 0; k < used; ++k) {
      coeffGradient[3u * k + c] = b[k] * dColor;
      const float weight = coeffs[3u * k + c] * dColor;
      dDir[0] += bx[k] * weight;
      dDir[1] += by[k] * weight;
      dDir[2] += bz[k] * weight;
    }
  }
  const float along = dDir[0] * dir[0] + dDir[1] * dir[1] + dDir[2] * dir[2];
  for (int i = 0; i < 3; ++i) dp[i] += (dDir[i] - dir[i] * along) / len;

  __global float* out = transformsGradient + (size_t)s * 10u;
  for (int i = 0; i < 3; ++i) out[i] = dp[i];
  for (int i = 0; i < 4; ++i) out[3 + i] = dq[i];
  for (int i = 0; i < 3; ++i) out[7 + i] = dLogScale[i];
  backwardSplatValues[s] = ORVANE_REFINE_GRAD_SCALE * (float)max(u.width, u.height) * vg.absCentre;
}
