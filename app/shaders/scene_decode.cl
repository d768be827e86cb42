// The renderer's PLY (standard and compressed) and SPZ decodes: one work-item a splat, straight
// from the file's bytes into the renderer's Splat records and its half-precision SH buffer
// (per splat C red, green, blue triples, coefficient after coefficient). Each splat gets what the
// CPU readers give for it, packed by nimbrel_pack_splat (splat_decode.cl) as packSplat packs it.
//
// Bindings: 0 the file (the inflated bytes for SPZ), 1 the Splat records, 2 the SH buffer, 3 the
// parameter block, 4 the scale limit, 5 the position limit, 6 the PLY pass's first splat or the
// SPZ LOD nodes. Rows are addressed with 64-bit arithmetic; the block's entries are 32-bit.

typedef struct {
  uint v[64];
} SceneDecodePLYParams;

typedef struct {
  uint v[77];
} SceneDecodeCompressedPLYParams;

typedef struct {
  uint v[15];
} SceneDecodeSPZParams;

static uint scene_u32_at(global const uchar* bytes, ulong at) {
  return (uint)bytes[at] | ((uint)bytes[at + 1] << 8) | ((uint)bytes[at + 2] << 16) |
         ((uint)bytes[at + 3] << 24);
}

static float scene_f32_at(global const uchar* bytes, ulong at) {
  return as_float(scene_u32_at(bytes, at));
}

// Coefficient k of channel c of splat i, with K coefficients a channel.
static void scene_store_sh(global ushort* sh, ulong i, uint coefficients, uint k, uint c,
                           float value) {
  sh[(i * coefficients + k) * 3 + c] = nimbrel_to_half(value);
}

// Standard PLY: float properties; log scales, logit opacity, rotation w first, f_rest listed
// channel after channel.
kernel void decode_ply_splats(global const uchar* file, global Splat* output,
                              global ushort* sh, SceneDecodePLYParams p, float maxScale,
                              float maxPosition, uint first) {
  const ulong i = (ulong)first + get_global_id(0);
  if (i >= p.v[0]) return;
  const ulong row = (ulong)p.v[2] + i * p.v[1];
  float c[3], s[3], rgb[3];
  for (int a = 0; a < 3; ++a) {
    c[a] = scene_f32_at(file, row + p.v[3 + a]);
    s[a] = exp(scene_f32_at(file, row + p.v[7 + a]));
    rgb[a] = 0.5f + 0.2820948f * scene_f32_at(file, row + p.v[14 + a]);
  }
  const float opacity = 1.0f / (1.0f + exp(-scene_f32_at(file, row + p.v[6])));
  output[i] = nimbrel_pack_splat(c, s, scene_f32_at(file, row + p.v[11]),
                                 scene_f32_at(file, row + p.v[12]),
                                 scene_f32_at(file, row + p.v[13]),
                                 scene_f32_at(file, row + p.v[10]), rgb, opacity, maxScale,
                                 maxPosition);
  const uint coefficients = p.v[18];
  if (p.v[17] < 1u) return;
  for (uint ch = 0; ch < 3u; ++ch) {
    for (uint k = 0; k < coefficients; ++k) {
      scene_store_sh(sh, i, coefficients, k, ch,
                     scene_f32_at(file, row + p.v[19 + ch * coefficients + k]));
    }
  }
}

// Compressed PLY: per-256-splat ranges and four packed words a splat (compressed_ply_layout.h).
kernel void decode_compressed_ply_splats(global const uchar* file, global Splat* output,
                                         global ushort* sh, SceneDecodeCompressedPLYParams p,
                                         float maxScale, float maxPosition, uint first) {
  const ulong i = (ulong)first + get_global_id(0);
  if (i >= p.v[0]) return;
  const ulong chunk = (ulong)p.v[5] + (i / NIMBREL_CPLY_CHUNK_SPLATS) * p.v[2];
  const ulong vertex = (ulong)p.v[6] + i * p.v[3];
  float range[18];
  for (int k = 0; k < 18; ++k) range[k] = scene_f32_at(file, chunk + p.v[10 + k]);
  float position[3], packedScale[3], rgba[4], wxyz[4];
  nimbrel_cply_unpack_111011(scene_u32_at(file, vertex + p.v[28]), position);
  nimbrel_cply_unpack_rotation(scene_u32_at(file, vertex + p.v[29]), wxyz);
  nimbrel_cply_unpack_111011(scene_u32_at(file, vertex + p.v[30]), packedScale);
  nimbrel_cply_unpack_8888(scene_u32_at(file, vertex + p.v[31]), rgba);
  float c[3], s[3], rgb[3];
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_cply_lerp(range[a], range[3 + a], position[a]);
    s[a] = exp(nimbrel_cply_lerp(range[6 + a], range[9 + a], packedScale[a]));
    rgb[a] = nimbrel_cply_lerp(range[12 + a], range[15 + a], rgba[a]);
  }
  output[i] = nimbrel_pack_splat(c, s, wxyz[1], wxyz[2], wxyz[3], wxyz[0], rgb, rgba[3],
                                 maxScale, maxPosition);
  const uint coefficients = p.v[9];
  if (p.v[8] < 1u) return;
  const ulong shRow = (ulong)p.v[7] + i * p.v[4];
  for (uint ch = 0; ch < 3u; ++ch) {
    for (uint k = 0; k < coefficients; ++k) {
      scene_store_sh(sh, i, coefficients, k, ch,
                     nimbrel_cply_sh_value(file[shRow + p.v[32 + ch * coefficients + k]]));
    }
  }
}

static void scene_spz_normalise(float* q) {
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

// SPZ: the sections as parseSPZ (app/formats/spz.cpp) reads them, turned half a turn about x
// into the app's axes (SH of the bands odd in y or z change sign). With the LOD sections, node i
// gets the splat's centre and twice its largest scale; the CPU fills in the children.
kernel void decode_spz_splats(global const uchar* file, global Splat* output, global ushort* sh,
                              SceneDecodeSPZParams p, float maxScale, float maxPosition,
                              global float* lodNodes) {
  const ulong i = get_global_id(0);
  if (i >= p.v[0]) return;
  const uint fractionalBits = p.v[2];
  const uint version = p.v[4];
  const uint coefficients = p.v[5];
  const ulong positions = p.v[6], alphas = p.v[7], colours = p.v[8], scales = p.v[9],
              rotations = p.v[10], shSection = p.v[11];

  float c[3];
  for (int a = 0; a < 3; ++a) {
    if (version == 1u) {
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

  float rgb[3], s[3];
  for (int a = 0; a < 3; ++a) {
    // The parser keeps the displayed colour as a byte.
    const float dc = ((float)file[colours + i * 3 + a] / 255.0f - 0.5f) / 0.15f;
    const float v = 0.5f + 0.2820948f * dc;
    float byte = 0.0f;
    if (v > 0.0f) byte = round((v < 1.0f ? v : 1.0f) * 255.0f);
    rgb[a] = byte / 255.0f;
    s[a] = exp((float)file[scales + i * 3 + a] / 16.0f - 10.0f);
  }

  float q[4];
  if (version == 3u) {
    // Smallest three: the index of the largest component in the top two bits, then 10 bits
    // (sign and 9-bit magnitude) for each other component, from w down to x.
    uint u = scene_u32_at(file, rotations + i * 4);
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
    scene_spz_normalise(q);
    if (q[3] < 0.0f) {
      for (int k = 0; k < 4; ++k) q[k] = -q[k];
    }
  } else {
    for (int k = 0; k < 3; ++k) q[k] = (float)file[rotations + i * 3 + k] / 127.5f - 1.0f;
  }
  // The parser keeps x, y, z; the half turn works on the rebuilt quaternion, and the record's w
  // is rebuilt once more from the turned x, y, z.
  const float ww = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(ww > 0.0f ? ww : 0.0f);
  scene_spz_normalise(q);
  q[1] = -q[1];
  q[2] = -q[2];
  scene_spz_normalise(q);
  const float w2 = 1.0f - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
  q[3] = sqrt(w2 > 0.0f ? w2 : 0.0f);

  output[i] = nimbrel_pack_splat(c, s, q[0], q[1], q[2], q[3], rgb,
                                 (float)file[alphas + i] / 255.0f, maxScale, maxPosition);

  if (p.v[1] >= 1u) {
    for (uint k = 0; k < coefficients; ++k) {
      // Bands odd in y or z: coefficients 0, 1, 3, 6, 8, 10, 11, 13.
      const bool negated = k == 0u || k == 1u || k == 3u || k == 6u || k == 8u || k == 10u ||
                           k == 11u || k == 13u;
      for (uint ch = 0; ch < 3u; ++ch) {
        const float value = ((float)file[shSection + (i * coefficients + k) * 3 + ch] - 128.0f) / 128.0f;
        scene_store_sh(sh, i, coefficients, k, ch, negated ? -value : value);
      }
    }
  }
  if (p.v[12] != 0u) {
    const float largest = fmax(s[0], fmax(s[1], s[2]));
    lodNodes[i * 6 + 0] = c[0];
    lodNodes[i * 6 + 1] = c[1];
    lodNodes[i * 6 + 2] = c[2];
    lodNodes[i * 6 + 3] = 2.0f * (largest > 0.0f ? largest : 0.0f);
  }
}
