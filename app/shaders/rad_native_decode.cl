// The RAD export's GPU decode: .splat records, SPZ sections and PLY rows (standard or compressed)
// into planar float arrays, one work-item a splat. Every value is what the export's CPU readers
// store for the same splat: the same sanitising, the same quaternion normalisation, the same
// order of operations (contraction is off) and the same half-precision rounding, so both paths
// feed the LOD build the same scene. Exp and log are the device's, so a scale (and the PLY
// opacity, a sigmoid) may land one half-precision step away from the CPU's.
//
// Bindings of all four kernels: 0 the file bytes (the inflated bytes for SPZ), 1 centres (3 a
// splat), 2 opacities (1), 3 base colours (3), 4 scales (3), 5 quaternions x, y, z, w (4), 6 the
// parameter block. Rows are addressed with 64-bit arithmetic; the block's entries are 32-bit.
#include "app/splat/half_precision.h"
#include "app/splat/compressed_ply_layout.h"


static float rad_to_half(float v) {
  return as_float(nimbrel_float_bits_from_half_bits(nimbrel_half_bits_from_float_bits(as_uint(v))));
}

// v when finite and above 1e-6, else 1e-6.
static float rad_sanitized_scale(float v) { return (isfinite(v) && v > 1e-6f) ? v : 1e-6f; }

// Unit length with w >= 0; (0, 0, 0, 1) for a length up to 1e-12 or not finite.
static void rad_normalized_quaternion(float* q) {
  const float length = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(length > 1e-12f && isfinite(length))) {
    q[0] = 0.0f;
    q[1] = 0.0f;
    q[2] = 0.0f;
    q[3] = 1.0f;
    return;
  }
  for (int k = 0; k < 4; ++k) q[k] = q[k] / length;
  if (q[3] < 0.0f) {
    for (int k = 0; k < 4; ++k) q[k] = -q[k];
  }
}

// The readers' last step: everything but the centre rounded to half precision, each scale
// through its natural logarithm.
static void rad_store(size_t i, const float* c, float o, const float* rgb, const float* s,
                      const float* q, global float* center, global float* opacity,
                      global float* colour, global float* scale, global float* quat) {
  for (int a = 0; a < 3; ++a) {
    center[3 * i + a] = c[a];
    colour[3 * i + a] = rad_to_half(rgb[a]);
    scale[3 * i + a] = exp(rad_to_half(log(s[a])));
  }
  opacity[i] = rad_to_half(o);
  for (int k = 0; k < 4; ++k) quat[4 * i + k] = rad_to_half(q[k]);
}

kernel void decode_splat_rad_native(global const uchar* file, global float* center,
                                    global float* opacity, global float* colour,
                                    global float* scale, global float* quat, uint count) {
  const size_t i = get_global_id(0);
  if (i >= count) return;
  const ulong base = (ulong)i * 32;
  float c[3], s[3], rgb[3], q[4];
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_f32_at(file, base + 4 * a);
    s[a] = rad_sanitized_scale(nimbrel_f32_at(file, base + 12 + 4 * a));
    rgb[a] = (float)file[base + 24 + a] / 255.0f;
  }
  const float o = (float)file[base + 27] / 255.0f;
  // The file stores w first, each component a byte centred on 128.
  q[0] = (float)file[base + 29] - 128.0f;
  q[1] = (float)file[base + 30] - 128.0f;
  q[2] = (float)file[base + 31] - 128.0f;
  q[3] = (float)file[base + 28] - 128.0f;
  nimbrel_unit_or_identity(q);
  rad_normalized_quaternion(q);
  rad_store(i, c, o, rgb, s, q, center, opacity, colour, scale, quat);
}

// SPZ: the fields as the CPU parser reads them, turned half a turn about x into the app's axes,
// then the export's own conversion of the parsed scene.
kernel void decode_spz_rad_native(global const uchar* file, global float* center,
                                  global float* opacity, global float* colour, global float* scale,
                                  global float* quat, SPZDecodeParams p) {
  const size_t i = get_global_id(0);
  if (i >= p.v[0]) return;
  float c[3], rgb[3], s[3], q[4];
  nimbrel_spz_centre(file, &p, i, c);
  nimbrel_spz_colour_and_scale(file, &p, i, rgb, s);
  for (int a = 0; a < 3; ++a) s[a] = rad_sanitized_scale(s[a]);
  nimbrel_spz_rotation(file, &p, i, q);
  const float o = (float)file[p.v[7] + i] / 255.0f;
  // The export rebuilds w from the stored x, y, z, then takes the unit quaternion with w >= 0.
  rad_normalized_quaternion(q);
  rad_store(i, c, o, rgb, s, q, center, opacity, colour, scale, quat);
}

// Standard PLY: float properties at the offsets of the block (x .. f_dc_2); log scales, logit
// opacity, rotation stored w first.
kernel void decode_ply_rad_native(global const uchar* file, global float* center,
                                  global float* opacity, global float* colour, global float* scale,
                                  global float* quat, PLYDecodeParams p) {
  const size_t i = get_global_id(0);
  if (i >= p.v[0]) return;
  const ulong row = (ulong)p.v[2] + (ulong)i * p.v[1];
  float c[3], s[3], rgb[3], q[4];
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_f32_at(file, row + p.v[3 + a]);
    s[a] = exp(nimbrel_f32_at(file, row + p.v[7 + a]));
    rgb[a] = 0.5f + 0.2820948f * nimbrel_f32_at(file, row + p.v[14 + a]);
  }
  const float o = 1.0f / (1.0f + exp(-nimbrel_f32_at(file, row + p.v[6])));
  q[0] = nimbrel_f32_at(file, row + p.v[11]);
  q[1] = nimbrel_f32_at(file, row + p.v[12]);
  q[2] = nimbrel_f32_at(file, row + p.v[13]);
  q[3] = nimbrel_f32_at(file, row + p.v[10]);
  rad_normalized_quaternion(q);
  rad_store(i, c, o, rgb, s, q, center, opacity, colour, scale, quat);
}

// Compressed PLY: per-256-splat float ranges and four packed words a splat, in the layout of
// compressed_ply_layout.h.
kernel void decode_compressed_ply_rad_native(global const uchar* file, global float* center,
                                             global float* opacity, global float* colour,
                                             global float* scale, global float* quat,
                                             CompressedPLYDecodeParams p) {
  const size_t i = get_global_id(0);
  if (i >= p.v[0]) return;
  float c[3], s[3], rgb[3], o, wxyz[4], q[4];
  nimbrel_cply_splat(file, &p, i, c, s, rgb, &o, wxyz);
  q[0] = wxyz[1];
  q[1] = wxyz[2];
  q[2] = wxyz[3];
  q[3] = wxyz[0];
  rad_normalized_quaternion(q);
  rad_store(i, c, o, rgb, s, q, center, opacity, colour, scale, quat);
}
