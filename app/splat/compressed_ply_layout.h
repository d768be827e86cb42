/* The compressed-PLY packed layout, in the common subset of C++ and OpenCL C, so the export's CPU
 * reader, the GPU decode kernels and the renderer read the same bits the same way.
 *
 * Splats come in chunks of 256; a chunk row holds float ranges (min_x .. max_x, min_scale_x ..
 * max_scale_z as natural logarithms, min_r .. max_b of the base colour); a vertex row holds four
 * 32-bit words; an optional sh row holds one byte per f_rest coefficient (channel-major). */
#ifndef NIMBREL_COMPRESSED_PLY_LAYOUT_H
#define NIMBREL_COMPRESSED_PLY_LAYOUT_H

/* Helpers a kernel file may leave unused: the joined library is one translation unit, where an
 * unused static function would be a warning, and warnings fail the build. */
#ifndef NIMBREL_SHADER_HELPER
#define NIMBREL_SHADER_HELPER static inline __attribute__((unused))
#endif

#ifdef __OPENCL_VERSION__
#define NIMBREL_CPLY_SQRT(x) sqrt(x)
#define NIMBREL_CPLY_FMAX(a, b) fmax((a), (b))
#else
#include <cmath>
#define NIMBREL_CPLY_SQRT(x) std::sqrt(x)
#define NIMBREL_CPLY_FMAX(a, b) std::fmax((a), (b))
#endif

#define NIMBREL_CPLY_CHUNK_SPLATS 256u

/* The low `bits` bits of `value` as a fraction of their largest value. */
NIMBREL_SHADER_HELPER float nimbrel_cply_unorm(unsigned int value, unsigned int bits) {
  const unsigned int top = (1u << bits) - 1u;
  return (float)(value & top) / (float)top;
}

NIMBREL_SHADER_HELPER float nimbrel_cply_lerp(float a, float b, float t) { return a * (1.0f - t) + b * t; }

/* packed_position and packed_scale: x in bits 21..31, y in 11..20, z in 0..10. */
NIMBREL_SHADER_HELPER void nimbrel_cply_unpack_111011(unsigned int value, float* xyz) {
  xyz[0] = nimbrel_cply_unorm(value >> 21, 11u);
  xyz[1] = nimbrel_cply_unorm(value >> 11, 10u);
  xyz[2] = nimbrel_cply_unorm(value, 11u);
}

/* packed_color: r in the top byte, then g, b, and the linear opacity in the low byte. */
NIMBREL_SHADER_HELPER void nimbrel_cply_unpack_8888(unsigned int value, float* rgba) {
  rgba[0] = nimbrel_cply_unorm(value >> 24, 8u);
  rgba[1] = nimbrel_cply_unorm(value >> 16, 8u);
  rgba[2] = nimbrel_cply_unorm(value >> 8, 8u);
  rgba[3] = nimbrel_cply_unorm(value, 8u);
}

/* packed_rotation: the index of the largest component (order rot_0 = w, rot_1 = x, rot_2 = y,
 * rot_3 = z) in bits 30..31, the other three in file order as 10-bit values of
 * (component / sqrt 2 + 0.5); the largest is rebuilt from unit length. */
NIMBREL_SHADER_HELPER void nimbrel_cply_unpack_rotation(unsigned int value, float* wxyz) {
  const float norm = 1.41421356f;
  const float a = (nimbrel_cply_unorm(value >> 20, 10u) - 0.5f) * norm;
  const float b = (nimbrel_cply_unorm(value >> 10, 10u) - 0.5f) * norm;
  const float c = (nimbrel_cply_unorm(value, 10u) - 0.5f) * norm;
  const float m = NIMBREL_CPLY_SQRT(NIMBREL_CPLY_FMAX(0.0f, 1.0f - (a * a + b * b + c * c)));
  const unsigned int largest = value >> 30;
  wxyz[0] = largest == 0u ? m : a;
  wxyz[1] = largest == 0u ? a : largest == 1u ? m : b;
  wxyz[2] = largest <= 1u ? b : largest == 2u ? m : c;
  wxyz[3] = largest == 3u ? m : c;
}

/* One sh byte: 0 and 255 are the ends exactly, other bytes the middle of their 1/256 step; the
 * range is -4 .. 4. */
NIMBREL_SHADER_HELPER float nimbrel_cply_sh_value(unsigned int byte) {
  const float n = byte == 0u ? 0.0f : byte == 255u ? 1.0f : ((float)byte + 0.5f) / 256.0f;
  return (n - 0.5f) * 8.0f;
}

#endif
