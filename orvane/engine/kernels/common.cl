// What the projection and its backward pass both compute: the real SH basis constants and the
// rotation of a quaternion. Joined before every other kernel file.

// The real SH basis constants, degrees 0 to 3, in the coefficient order of the PLY "f_rest"
// properties.
#define ORVANE_SH_C0 0.28209479177387814f
#define ORVANE_SH_C1 0.4886025119029199f
#define ORVANE_SH_C2_0 1.0925484305920792f
#define ORVANE_SH_C2_1 (-1.0925484305920792f)
#define ORVANE_SH_C2_2 0.31539156525252005f
#define ORVANE_SH_C2_3 (-1.0925484305920792f)
#define ORVANE_SH_C2_4 0.5462742152960396f
#define ORVANE_SH_C3_0 (-0.5900435899266435f)
#define ORVANE_SH_C3_1 2.890611442640554f
#define ORVANE_SH_C3_2 (-0.4570457994644658f)
#define ORVANE_SH_C3_3 0.3731763325901154f
#define ORVANE_SH_C3_4 (-0.4570457994644658f)
#define ORVANE_SH_C3_5 1.445305721320277f
#define ORVANE_SH_C3_6 (-0.5900435899266435f)

// Rotation of a quaternion (w, x, y, z) after normalisation, with the unit quaternion and the
// length; false and the identity (unit left unset) when the length is at most 1e-20 or not finite.
inline bool orvaneQuaternionRotation(const float q[4], float R[3][3], float unit[4], float* length) {
  const float n = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  *length = n;
  if (!(n > 1e-20f) || !isfinite(n)) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = i == j ? 1.0f : 0.0f;
    return false;
  }
  const float w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  unit[0] = w, unit[1] = x, unit[2] = y, unit[3] = z;
  R[0][0] = 1.0f - 2.0f * (y * y + z * z);
  R[0][1] = 2.0f * (x * y - w * z);
  R[0][2] = 2.0f * (x * z + w * y);
  R[1][0] = 2.0f * (x * y + w * z);
  R[1][1] = 1.0f - 2.0f * (x * x + z * z);
  R[1][2] = 2.0f * (y * z - w * x);
  R[2][0] = 2.0f * (x * z - w * y);
  R[2][1] = 2.0f * (y * z + w * x);
  R[2][2] = 1.0f - 2.0f * (x * x + y * y);
  return true;
}
