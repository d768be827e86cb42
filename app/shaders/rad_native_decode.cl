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

typedef struct {
  uint v[15];
} SPZDecodeParams;

typedef struct {
  uint v[64];
} PLYDecodeParams;

typedef struct {
  uint v[77];
} CompressedPLYDecodeParams;

static uint rad_u32_at(global const uchar* bytes, ulong at) {
  return (uint)bytes[at] | ((uint)bytes[at + 1] << 8) | ((uint)bytes[at + 2] << 16) |
         ((uint)bytes[at + 3] << 24);
}

static float rad_f32_at(global const uchar* bytes, ulong at) { return as_float(rad_u32_at(bytes, at)); }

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

// Divides by the length, or gives (0, 0, 0, 1) for a zero quaternion.
static void rad_unit_or_identity(float* q) {
  const float length = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (length == 0.0f) {
    q[0] = 0.0f;
    q[1] = 0.0f;
    q[2] = 0.0f;
    q[3] = 1.0f;
    return;
  }
  for (int k = 0; k < 4; ++k) q[k] = q[k] / length;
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
    c[a] = rad_f32_at(file, base + 4 * a);
    s[a] = rad_sanitized_scale(rad_f32_at(file, base + 12 + 4 * a));
    rgb[a] = (float)file[base + 24 + a] / 255.0f;
  }
  const float o = (float)file[base + 27] / 255.0f;
  // The file stores w first, each component a byte centred on 128.
  q[0] = (float)file[base + 29] - 128.0f;
  q[1] = (float)file[base + 30] - 128.0f;
  q[2] = (float)file[base + 31] - 128.0f;
  q[3] = (float)file[base + 28] - 128.0f;
  rad_unit_or_identity(q);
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
  const uint fractionalBits = p.v[2];
  const uint version = p.v[4];
  const ulong positions = p.v[6], alphas = p.v[7], colours = p.v[8], scales = p.v[9],
              rotations = p.v[10];

  float c[3];
  for (int a = 0; a < 3; ++a) {
    if (version == 1u) {
      const ulong at = positions + ((ulong)i * 3 + a) * 2;
      c[a] = as_float(nimbrel_float_bits_from_half_bits((uint)file[at] | ((uint)file[at + 1] << 8)));
    } else {
      const ulong at = positions + ((ulong)i * 3 + a) * 3;
      int fixed = (int)((uint)file[at] | ((uint)file[at + 1] << 8) | ((uint)file[at + 2] << 16));
      if ((fixed & 0x800000) != 0) fixed -= 0x1000000;
      c[a] = ldexp((float)fixed, -(int)fractionalBits);
    }
  }
  c[1] = -c[1];
  c[2] = -c[2];

  const float o = (float)file[alphas + i] / 255.0f;
  float rgb[3], s[3];
  for (int a = 0; a < 3; ++a) {
    // The parser keeps the displayed colour as a byte; the export divides it back.
    const float dc = ((float)file[colours + (ulong)i * 3 + a] / 255.0f - 0.5f) / 0.15f;
    const float v = 0.5f + 0.2820948f * dc;
    float byte = 0.0f;
    if (v > 0.0f) byte = round((v < 1.0f ? v : 1.0f) * 255.0f);
    rgb[a] = byte / 255.0f;
    const float e = (float)file[scales + (ulong)i * 3 + a] / 16.0f - 10.0f;
    s[a] = rad_sanitized_scale(exp(e));
  }

  float q[4];
  if (version == 3u) {
    // Smallest three: the index of the largest component in the top two bits, then 10 bits
    // (sign and 9-bit magnitude) for each other component, from w down to x.
    uint u = rad_u32_at(file, rotations + (ulong)i * 4);
    const uint largest = u >> 30;
    float sumSquares = 0.0f;
    for (int k = 3; k >= 0; --k) {
      if ((uint)k == largest) continue;
      const float magnitude = (float)(u & 0x1FFu) / 511.0f * 0.70710677f;
      q[k] = (u & 0x200u) != 0u ? -magnitude : magnitude;
      sumSquares += q[k] * q[k];
      u >>= 10;
    }
    const float rest = 1.0f - sumSquares;
    q[largest] = rest > 0.0f ? sqrt(rest) : 0.0f;
    rad_unit_or_identity(q);
    if (q[3] < 0.0f) {
      for (int k = 0; k < 4; ++k) q[k] = -q[k];
    }
  } else {
    for (int k = 0; k < 3; ++k) q[k] = (float)file[rotations + (ulong)i * 3 + k] / 127.5f - 1.0f;
  }
  // The parser keeps x, y, z only; the half turn about x works on the rebuilt quaternion.
  const float ww = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(ww > 0.0f ? ww : 0.0f);
  rad_unit_or_identity(q);
  q[1] = -q[1];
  q[2] = -q[2];
  rad_unit_or_identity(q);
  // The export rebuilds w once more from the stored x, y, z.
  const float w2 = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(0.0f < w2 ? w2 : 0.0f);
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
    c[a] = rad_f32_at(file, row + p.v[3 + a]);
    s[a] = exp(rad_f32_at(file, row + p.v[7 + a]));
    rgb[a] = 0.5f + 0.2820948f * rad_f32_at(file, row + p.v[14 + a]);
  }
  const float o = 1.0f / (1.0f + exp(-rad_f32_at(file, row + p.v[6])));
  q[0] = rad_f32_at(file, row + p.v[11]);
  q[1] = rad_f32_at(file, row + p.v[12]);
  q[2] = rad_f32_at(file, row + p.v[13]);
  q[3] = rad_f32_at(file, row + p.v[10]);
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
  const ulong chunk = (ulong)p.v[5] + (ulong)(i / NIMBREL_CPLY_CHUNK_SPLATS) * p.v[2];
  const ulong vertex = (ulong)p.v[6] + (ulong)i * p.v[3];
  float range[18];
  for (int k = 0; k < 18; ++k) range[k] = rad_f32_at(file, chunk + p.v[10 + k]);
  float position[3], packedScale[3], rgba[4], wxyz[4];
  nimbrel_cply_unpack_111011(rad_u32_at(file, vertex + p.v[28]), position);
  nimbrel_cply_unpack_rotation(rad_u32_at(file, vertex + p.v[29]), wxyz);
  nimbrel_cply_unpack_111011(rad_u32_at(file, vertex + p.v[30]), packedScale);
  nimbrel_cply_unpack_8888(rad_u32_at(file, vertex + p.v[31]), rgba);
  float c[3], s[3], rgb[3], q[4];
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_cply_lerp(range[a], range[3 + a], position[a]);
    s[a] = exp(nimbrel_cply_lerp(range[6 + a], range[9 + a], packedScale[a]));
    rgb[a] = nimbrel_cply_lerp(range[12 + a], range[15 + a], rgba[a]);
  }
  q[0] = wxyz[1];
  q[1] = wxyz[2];
  q[2] = wxyz[3];
  q[3] = wxyz[0];
  rad_normalized_quaternion(q);
  rad_store(i, c, rgba[3], rgb, s, q, center, opacity, colour, scale, quat);
}
