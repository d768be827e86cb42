// The renderer's PLY (standard and compressed) and SPZ decodes: one work-item a splat, straight
// from the file's bytes into the renderer's Splat records and its half-precision SH buffer
// (per splat C red, green, blue triples, coefficient after coefficient). Each splat gets what the
// CPU readers give for it, packed by nimbrel_pack_splat (splat_decode.cl) as packSplat packs it.
//
// Bindings: 0 the file (the inflated bytes for SPZ), 1 the Splat records, 2 the SH buffer, 3 the
// parameter block, 4 the scale limit, 5 the position limit, 6 the PLY pass's first splat or the
// SPZ LOD nodes. Rows are addressed with 64-bit arithmetic; the block's entries are 32-bit.


// Coefficient k of channel c of splat i, with K coefficients a channel.
static void scene_store_sh(global ushort* sh, ulong i, uint coefficients, uint k, uint c,
                           float value) {
  sh[(i * coefficients + k) * 3 + c] = nimbrel_to_half(value);
}

// Standard PLY: float properties; log scales, logit opacity, rotation w first, f_rest listed
// channel after channel.
kernel void decode_ply_splats(global const uchar* file, global Splat* output,
                              global ushort* sh, PLYDecodeParams p, float maxScale,
                              float maxPosition, uint first) {
  const ulong i = (ulong)first + get_global_id(0);
  if (i >= p.v[0]) return;
  const ulong row = (ulong)p.v[2] + i * p.v[1];
  float c[3], s[3], rgb[3];
  for (int a = 0; a < 3; ++a) {
    c[a] = nimbrel_f32_at(file, row + p.v[3 + a]);
    s[a] = exp(nimbrel_f32_at(file, row + p.v[7 + a]));
    rgb[a] = 0.5f + 0.2820948f * nimbrel_f32_at(file, row + p.v[14 + a]);
  }
  const float opacity = 1.0f / (1.0f + exp(-nimbrel_f32_at(file, row + p.v[6])));
  output[i] = nimbrel_pack_splat(c, s, nimbrel_f32_at(file, row + p.v[11]),
                                 nimbrel_f32_at(file, row + p.v[12]),
                                 nimbrel_f32_at(file, row + p.v[13]),
                                 nimbrel_f32_at(file, row + p.v[10]), rgb, opacity, maxScale,
                                 maxPosition);
  const uint coefficients = p.v[18];
  if (p.v[17] < 1u) return;
  for (uint ch = 0; ch < 3u; ++ch) {
    for (uint k = 0; k < coefficients; ++k) {
      scene_store_sh(sh, i, coefficients, k, ch,
                     nimbrel_f32_at(file, row + p.v[19 + ch * coefficients + k]));
    }
  }
}

// Compressed PLY: per-256-splat ranges and four packed words a splat (compressed_ply_layout.h).
kernel void decode_compressed_ply_splats(global const uchar* file, global Splat* output,
                                         global ushort* sh, CompressedPLYDecodeParams p,
                                         float maxScale, float maxPosition, uint first) {
  const ulong i = (ulong)first + get_global_id(0);
  if (i >= p.v[0]) return;
  float c[3], s[3], rgb[3], opacity, wxyz[4];
  nimbrel_cply_splat(file, &p, i, c, s, rgb, &opacity, wxyz);
  output[i] = nimbrel_pack_splat(c, s, wxyz[1], wxyz[2], wxyz[3], wxyz[0], rgb, opacity,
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

// SPZ: the sections as parseSPZ (app/formats/spz.cpp) reads them, turned half a turn about x
// into the app's axes (SH of the bands odd in y or z change sign). With the LOD sections, node i
// gets the splat's centre and twice its largest scale; the CPU fills in the children.
kernel void decode_spz_splats(global const uchar* file, global Splat* output, global ushort* sh,
                              SPZDecodeParams p, float maxScale, float maxPosition,
                              global float* lodNodes) {
  const ulong i = get_global_id(0);
  if (i >= p.v[0]) return;
  float c[3], rgb[3], s[3], q[4];
  nimbrel_spz_centre(file, &p, i, c);
  nimbrel_spz_colour_and_scale(file, &p, i, rgb, s);
  nimbrel_spz_rotation(file, &p, i, q);
  output[i] = nimbrel_pack_splat(c, s, q[0], q[1], q[2], q[3], rgb,
                                 (float)file[p.v[7] + i] / 255.0f, maxScale, maxPosition);

  const uint coefficients = p.v[5];
  if (p.v[1] >= 1u) {
    for (uint k = 0; k < coefficients; ++k) {
      // Bands odd in y or z: coefficients 0, 1, 3, 6, 8, 10, 11, 13.
      const bool negated = k == 0u || k == 1u || k == 3u || k == 6u || k == 8u || k == 10u ||
                           k == 11u || k == 13u;
      for (uint ch = 0; ch < 3u; ++ch) {
        const float value = ((float)file[p.v[11] + (i * coefficients + k) * 3 + ch] - 128.0f) / 128.0f;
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
