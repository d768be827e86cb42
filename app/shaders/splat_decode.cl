// The renderer's .splat decode and nearest-splat selection.
//
// A .splat record is 32 bytes: position (3 floats), linear scale (3 floats), colour r, g, b, a
// bytes (value / 255) and rotation bytes w, x, y, z centred on 128. Each decodes into the
// renderer's Splat record exactly as packSplat (app/splat/pack_splat.cpp) packs the same values.

static float nimbrel_record_f32(global const uchar* bytes, ulong at) {
  return as_float((uint)bytes[at] | ((uint)bytes[at + 1] << 8) | ((uint)bytes[at + 2] << 16) |
                  ((uint)bytes[at + 3] << 24));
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

static Splat nimbrel_decode_dot_splat(global const uchar* bytes, ulong at, float maxScale,
                                      float maxPosition) {
  Splat out;
  for (int k = 0; k < 3; ++k) {
    out.position[k] = 0.0f;
    out.covA[k] = 0;
    out.covB[k] = 0;
  }
  for (int k = 0; k < 4; ++k) out.color[k] = 0;

  float p[3];
  float s[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = nimbrel_record_f32(bytes, at + 4u * (uint)k);
    s[k] = nimbrel_record_f32(bytes, at + 12u + 4u * (uint)k);
  }
  if (nimbrel_position_out_of_range(p[0], maxPosition) ||
      nimbrel_position_out_of_range(p[1], maxPosition) ||
      nimbrel_position_out_of_range(p[2], maxPosition) || s[0] > maxScale || s[1] > maxScale ||
      s[2] > maxScale) {
    return out;
  }
  for (int k = 0; k < 3; ++k) s[k] = s[k] > 0.0f ? s[k] : 0.0f;

  float w = ((float)bytes[at + 28] - 128.0f) / 128.0f;
  float x = ((float)bytes[at + 29] - 128.0f) / 128.0f;
  float y = ((float)bytes[at + 30] - 128.0f) / 128.0f;
  float z = ((float)bytes[at + 31] - 128.0f) / 128.0f;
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
  const float r[3][3] = {
      {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - w * z), 2.0f * (x * z + w * y)},
      {2.0f * (x * y + w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - w * x)},
      {2.0f * (x * z - w * y), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)},
  };
  float m[3][3];
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) m[row][col] = r[row][col] * s[col];
  }
  for (int k = 0; k < 3; ++k) out.position[k] = p[k];
  for (int k = 0; k < 3; ++k) {
    out.color[k] = nimbrel_to_half(pow(nimbrel_clamp_unit((float)bytes[at + 24 + (uint)k] / 255.0f), 2.2f));
  }
  out.color[3] = nimbrel_to_half((float)bytes[at + 27] / 255.0f);
  out.covA[0] = nimbrel_to_half(m[0][0] * m[0][0] + m[0][1] * m[0][1] + m[0][2] * m[0][2]);
  out.covA[1] = nimbrel_to_half(m[0][0] * m[1][0] + m[0][1] * m[1][1] + m[0][2] * m[1][2]);
  out.covA[2] = nimbrel_to_half(m[0][0] * m[2][0] + m[0][1] * m[2][1] + m[0][2] * m[2][2]);
  out.covB[0] = nimbrel_to_half(m[1][0] * m[1][0] + m[1][1] * m[1][1] + m[1][2] * m[1][2]);
  out.covB[1] = nimbrel_to_half(m[1][0] * m[2][0] + m[1][1] * m[2][1] + m[1][2] * m[2][2]);
  out.covB[2] = nimbrel_to_half(m[2][0] * m[2][0] + m[2][1] * m[2][1] + m[2][2] * m[2][2]);
  return out;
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
