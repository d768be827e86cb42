// The tiny LOD build's leaves on the device, for its fallback build on the CPU:
//
//   buildTinyLodLeafData: leaf record i (app/splat/tiny_lod_leaf_layout.h) from Splat i: centre,
//                         colour with the opacity raised to 0.0001, covariance with a non-negative
//                         diagonal, and the feature size from the covariance's eigenvalues.
//
// The values are the native build's leaves (app/cpu-lod/tiny_lod_build.cpp), in the same single-
// precision steps; the comparisons are written as there, so that NaN inputs stay NaN alike. The
// eigenvalues and the opacity boost are those of lod_tree_build.cl, joined ahead of this file.

#include "app/splat/tiny_lod_leaf_layout.h"

kernel void buildTinyLodLeafData(global const Splat* splats, global float* leaves, uint count) {
  const uint i = (uint)get_global_id(0);
  if (i >= count) return;
  global float* leaf = leaves + (size_t)i * NIMBREL_TINY_LOD_LEAF_WORDS;
  for (uint w = 0; w < NIMBREL_TINY_LOD_LEAF_WORDS; ++w) leaf[w] = 0.0f;

  global const Splat* s = splats + i;
  float cov[6];
  for (int k = 0; k < 3; ++k) {
    cov[k] = nimbrel_lod_half(s->covA[k]);
    cov[3 + k] = nimbrel_lod_half(s->covB[k]);
  }
  if (cov[0] < 0.0f) cov[0] = 0.0f;
  if (cov[3] < 0.0f) cov[3] = 0.0f;
  if (cov[5] < 0.0f) cov[5] = 0.0f;
  float opacity = nimbrel_lod_half(s->color[3]);
  if (opacity < 0.0001f) opacity = 0.0001f;

  float e[3];
  nimbrel_lod_eigenvalues(cov, e);
  float largest = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float sigma = sqrt(e[k] < 1e-8f ? 1e-8f : e[k]);
    largest = k == 0 || largest < sigma ? sigma : largest;
  }

  for (int k = 0; k < 3; ++k) leaf[NIMBREL_TINY_LOD_LEAF_CENTER_WORD + k] = s->position[k];
  for (int k = 0; k < 3; ++k) leaf[NIMBREL_TINY_LOD_LEAF_COLOR_WORD + k] = nimbrel_lod_half(s->color[k]);
  leaf[NIMBREL_TINY_LOD_LEAF_COLOR_WORD + 3] = opacity;
  for (int k = 0; k < 3; ++k) {
    leaf[NIMBREL_TINY_LOD_LEAF_COV_A_WORD + k] = cov[k];
    leaf[NIMBREL_TINY_LOD_LEAF_COV_B_WORD + k] = cov[3 + k];
  }
  leaf[NIMBREL_TINY_LOD_LEAF_FEATURE_SIZE_WORD] = 2.0f * largest * nimbrel_lod_opacity_boost(opacity);
}
