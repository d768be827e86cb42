// What the decodes that read splat files on the device share (the renderer's loads and the RAD
// export's): the parameter blocks, little-endian words at any byte offset, and SPZ's fields of
// one point as the CPU parser (app/formats/spz.cpp) reads them, in the app's axes (SPZ's turned
// half a turn about x).

typedef struct {
  uint v[15];
} SPZDecodeParams;

typedef struct {
  uint v[64];
} PLYDecodeParams;

typedef struct {
  uint v[77];
} CompressedPLYDecodeParams;

static uint nimbrel_u32_at(global const uchar* bytes, ulong at) {
  return (uint)bytes[at] | ((uint)bytes[at + 1] << 8) | ((uint)bytes[at + 2] << 16) |
         ((uint)bytes[at + 3] << 24);
}

static float nimbrel_f32_at(global const uchar* bytes, ulong at) { return as_float(nimbrel_u32_at(bytes, at)); }

// Divides by the length, or gives (0, 0, 0, 1) for a zero quaternion.
static void nimbrel_unit_or_identity(float* q) {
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

// Entries of the block: 2 fractional bits, 4 version, 6 .. 11 the positions, alphas, colours,
// scales, rotations and SH sections.
static void nimbrel_spz_centre(global const uchar* file, const SPZDecodeParams* p, ulong i, float* c) {
  const uint fractionalBits = p->v[2];
  const ulong positions = p->v[6];
  for (int a = 0; a < 3; ++a) {
    if (p->v[4] == 1u) {
      const ulong at = positions + (i * 3 + a) * 2;
      c[a] = as_float(nimbrel_float_bits_from_half_bits((uint)file[at] | ((uint)file[at + 1] << 8)));
    } else {
      const ulong at = positions + (i * 3 + a) * 3;
      int fixed = (int)((uint)file[at] | ((uint)file[at + 1] << 8) | ((uint)file[at + 2] << 16));
      if ((fixed & 0x800000) != 0) fixed -= 0x1000000;
      c[a] = ldexp((float)fixed, -(int)fractionalBits);
    }
  }
  c[1] = -c[1];
  c[2] = -c[2];
}

// The displayed colour (the parser keeps it as a byte) over 255, and the linear scales.
static void nimbrel_spz_colour_and_scale(global const uchar* file, const SPZDecodeParams* p, ulong i,
                                         float* rgb, float* s) {
  for (int a = 0; a < 3; ++a) {
    const float dc = ((float)file[p->v[8] + i * 3 + a] / 255.0f - 0.5f) / 0.15f;
    const float v = 0.5f + 0.2820948f * dc;
    float byte = 0.0f;
    if (v > 0.0f) byte = round((v < 1.0f ? v : 1.0f) * 255.0f);
    rgb[a] = byte / 255.0f;
    s[a] = exp((float)file[p->v[9] + i * 3 + a] / 16.0f - 10.0f);
  }
}

// The rotation (x, y, z, w) as the parser keeps it: x, y, z of the turned unit quaternion, and w
// rebuilt from them.
static void nimbrel_spz_rotation(global const uchar* file, const SPZDecodeParams* p, ulong i, float* q) {
  const ulong rotations = p->v[10];
  if (p->v[4] == 3u) {
    // Smallest three: the index of the largest component in the top two bits, then 10 bits
    // (sign and 9-bit magnitude) for each other component, from w down to x.
    uint u = nimbrel_u32_at(file, rotations + i * 4);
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
    nimbrel_unit_or_identity(q);
    if (q[3] < 0.0f) {
      for (int k = 0; k < 4; ++k) q[k] = -q[k];
    }
  } else {
    for (int k = 0; k < 3; ++k) q[k] = (float)file[rotations + i * 3 + k] / 127.5f - 1.0f;
  }
  // The parser keeps x, y, z only; the half turn about x works on the rebuilt quaternion.
  const float ww = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(ww > 0.0f ? ww : 0.0f);
  nimbrel_unit_or_identity(q);
  q[1] = -q[1];
  q[2] = -q[2];
  nimbrel_unit_or_identity(q);
  const float w2 = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(0.0f < w2 ? w2 : 0.0f);
}

// A compressed-PLY splat (compressed_ply_layout.h): centre, linear scales, base colour and linear
// opacity from its chunk's ranges, and the rotation w, x, y, z.
static void nimbrel_cply_splat(global const uchar* file, const CompressedPLYDecodeParams* p, ulong i,
                               float* c, float* s, float* rgb, float* opacity, float* wxyz) {
  const ulong chunk = (ulong)p->v[5] + (i / NIMBREL_CPLY_CHUNK_SPLATS) * p->v[2];
  const ulong vertex = (ulong)p->v[6] + i * p->v[3];
  float range[18];
  for (int k = 0; k < 18; ++k) range[k] = nimbrel_f32_at(file, chunk + p->v[10 + k]);
  float position[3], packedScale[3], rgba[4];
  nimbrel_cply_unpack_111011(nimbrel_u32_at(file, vertex + p->v[28]), position);
  nimbrel_cply_unpack_rotation(nimbrel_u32_at(file, vertex + p->v[29]), wxyz);
  nimbrel_cply_unpack_111011(nimbrel_u32_at(file, vertex + p->v[30]), packedScale);
  nimbrel_cply_unpack_8888(nimbrel_u32_at(file, vertex + p->v[31]), rgba);
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_cply_lerp(range[a], range[3 + a], position[a]);
    s[a] = exp(nimbrel_cply_lerp(range[6 + a], range[9 + a], packedScale[a]));
    rgb[a] = nimbrel_cply_lerp(range[12 + a], range[15 + a], rgba[a]);
  }
  *opacity = rgba[3];
}
