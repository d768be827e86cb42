// The renderer's .splat decode and nearest-splat selection.
//
// A .splat record is 32 bytes: position (3 floats), linear scale (3 floats), colour r, g, b, a
// bytes (value / 255) and rotation bytes w, x, y, z centred on 128. Each decodes into the
// renderer's Splat record exactly as packSplat (app/splat/pack_splat.cpp) packs the same values.

// Records start at multiples of 4 bytes (32-byte records, from offset 0), so their words are
// read whole; the device is little-endian like the file.
static float nimbrel_record_f32(global const uchar* bytes, ulong at) {
  return as_float(((global const uint*)bytes)[at / 4]);
}

static ushort nimbrel_to_half(float v) {
  return (ushort)nimbrel_half_bits_from_float_bits(as_uint(v));
}

static float nimbrel_clamp_unit(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

static bool nimbrel_position_out_of_range(float v, float limit) {
  return isnan(v) || fabs(v) > limit;
}

// The renderer's record of one splat, exactly as packSplat (app/splat/pack_splat.cpp) packs it:
// position, linear scale, rotation (x, y, z, w) of any length and sign, base colour nominally
// 0 .. 1 and linear opacity. Out-of-range splats give the all-zero record.
static Splat nimbrel_pack_splat(const float* p, const float* scale, float x, float y, float z,
                                float w, const float* rgb, float opacity, float maxScale,
                                float maxPosition) {
  Splat out;
  for (int k = 0; k < 3; ++k) {
    out.position[k] = 0.0f;
    out.covA[k] = 0;
    out.covB[k] = 0;
  }
  for (int k = 0; k < 4; ++k) out.color[k] = 0;
  if (nimbrel_position_out_of_range(p[0], maxPosition) ||
      nimbrel_position_out_of_range(p[1], maxPosition) ||
      nimbrel_position_out_of_range(p[2], maxPosition) || scale[0] > maxScale ||
      scale[1] > maxScale || scale[2] > maxScale) {
    return out;
  }
  float s[3];
  for (int k = 0; k < 3; ++k) s[k] = scale[k] > 0.0f ? scale[k] : 0.0f;

  float length = sqrt(x * x + y * y + z * z + w * w);
  if (!(length >= 1e-12f)) length = 1e-12f;
  x /= length;
  y /= length;
  z /= length;
  w /= length;
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  // M = R diag(s), R the rotation of (x, y, z, w); the covariance is M M^T, summed in
  // packSplat's order.
  const float m00 = (1.0f - 2.0f * (y * y + z * z)) * s[0];
  const float m01 = (2.0f * (x * y - w * z)) * s[1];
  const float m02 = (2.0f * (x * z + w * y)) * s[2];
  const float m10 = (2.0f * (x * y + w * z)) * s[0];
  const float m11 = (1.0f - 2.0f * (x * x + z * z)) * s[1];
  const float m12 = (2.0f * (y * z - w * x)) * s[2];
  const float m20 = (2.0f * (x * z - w * y)) * s[0];
  const float m21 = (2.0f * (y * z + w * x)) * s[1];
  const float m22 = (1.0f - 2.0f * (x * x + y * y)) * s[2];
  out.position[0] = p[0];
  out.position[1] = p[1];
  out.position[2] = p[2];
  out.color[0] = nimbrel_to_half(pow(nimbrel_clamp_unit(rgb[0]), 2.2f));
  out.color[1] = nimbrel_to_half(pow(nimbrel_clamp_unit(rgb[1]), 2.2f));
  out.color[2] = nimbrel_to_half(pow(nimbrel_clamp_unit(rgb[2]), 2.2f));
  out.color[3] = nimbrel_to_half(opacity > 0.0f ? opacity : 0.0f);
  out.covA[0] = nimbrel_to_half(m00 * m00 + m01 * m01 + m02 * m02);
  out.covA[1] = nimbrel_to_half(m00 * m10 + m01 * m11 + m02 * m12);
  out.covA[2] = nimbrel_to_half(m00 * m20 + m01 * m21 + m02 * m22);
  out.covB[0] = nimbrel_to_half(m10 * m10 + m11 * m11 + m12 * m12);
  out.covB[1] = nimbrel_to_half(m10 * m20 + m11 * m21 + m12 * m22);
  out.covB[2] = nimbrel_to_half(m20 * m20 + m21 * m21 + m22 * m22);
  return out;
}

static Splat nimbrel_decode_dot_splat(global const uchar* bytes, ulong at, float maxScale,
                                      float maxPosition) {
  float p[3];
  float s[3];
  float rgb[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = nimbrel_record_f32(bytes, at + 4u * (uint)k);
    s[k] = nimbrel_record_f32(bytes, at + 12u + 4u * (uint)k);
    rgb[k] = (float)bytes[at + 24 + k] / 255.0f;
  }
  // The file stores w first, each component a byte centred on 128.
  return nimbrel_pack_splat(p, s, ((float)bytes[at + 29] - 128.0f) / 128.0f,
                            ((float)bytes[at + 30] - 128.0f) / 128.0f,
                            ((float)bytes[at + 31] - 128.0f) / 128.0f,
                            ((float)bytes[at + 28] - 128.0f) / 128.0f, rgb,
                            (float)bytes[at + 27] / 255.0f, maxScale, maxPosition);
}

// Work-item t decodes record first + t of `records` into the same index of `output`; indices
// not below `count` write nothing.
kernel void decode_splats(global const uchar* records, global Splat* output, uint count,
                          float maxScale, float maxPosition, uint first) {
  const ulong i = (ulong)first + get_global_id(0);
  if (i >= count) return;
  output[i] = nimbrel_decode_dot_splat(records, i * 32u, maxScale, maxPosition);
}

// Output record j is the decode of file record indices[j].
kernel void decode_selected_splats(global const uchar* file, global Splat* output,
                                   global const uint* indices, uint allowed, float maxScale,
                                   float maxPosition) {
  const uint j = (uint)get_global_id(0);
  if (j >= allowed) return;
  output[j] = nimbrel_decode_dot_splat(file, (ulong)indices[j] * 32u, maxScale, maxPosition);
}

// Key t = squared distance of record first + t to the centre in the high word (non-negative
// floats order as their bits; NaN counts as +infinity) and the record's index in the low word,
// so ascending keys run from nearest to farthest, equal distances by index.
kernel void distances_for_chunk(global const uchar* file, uint stride, global ulong* keys,
                                float4 centre, uint first, uint n) {
  const uint t = (uint)get_global_id(0);
  if (t >= n) return;
  const uint index = first + t;
  const ulong at = (ulong)index * stride;
  const float dx = nimbrel_record_f32(file, at) - centre.x;
  const float dy = nimbrel_record_f32(file, at + 4) - centre.y;
  const float dz = nimbrel_record_f32(file, at + 8) - centre.z;
  const float d = dx * dx + dy * dy + dz * dz;
  const uint bits = isnan(d) ? 0x7F800000u : as_uint(d);
  keys[t] = ((ulong)bits << 32) | (ulong)index;
}
