/* The renderer's tiny level-of-detail build behind a plain C interface: 32-byte splat records
 * (and optional half-precision SH) in, the tree's splats, 16-byte nodes and re-ordered SH in
 * packed order out. The callee zeroes the result record, fills it only on success and returns 0,
 * or a non-zero status with the record zeroed. The arrays of a filled record come from the C
 * allocator and belong to it until tiny_lod_output_free runs (or the caller takes them over). */
#ifndef NIMBREL_APP_CPU_LOD_TINY_LOD_BUILD_H
#define NIMBREL_APP_CPU_LOD_TINY_LOD_BUILD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TinyLodOutput {
  void* splats;         /* count records of the input stride, splat layout */
  uint64_t splat_bytes; /* count x stride */
  void* nodes;          /* count 16-byte level-of-detail nodes, root first */
  uint64_t node_count;
  uint16_t* sh;         /* count x coefficients halves, or null when no SH was given */
  uint64_t sh_count;
  uint64_t count;       /* tree nodes */
} TinyLodOutput;

enum {
  TINY_LOD_OK = 0,
  TINY_LOD_NULL_OUTPUT = 1,
  TINY_LOD_INVALID_INPUT = 2,
  TINY_LOD_NO_SINGLE_ROOT = 3,
  TINY_LOD_PACKING_INCOMPLETE = 4,
  TINY_LOD_SPLAT_ALLOCATION_FAILED = 5,
  TINY_LOD_NODE_ALLOCATION_FAILED = 6,
  TINY_LOD_SH_ALLOCATION_FAILED = 7,
  TINY_LOD_TOO_FEW_LEAVES = 8,
  TINY_LOD_OUT_OF_MEMORY = 1001,
  TINY_LOD_EXCEPTION = 1002
};

/* Builds the tree with cells growing by max(lod_base, 1.1) per level. Splats with a covariance
 * entry above covariance_limit are left out, unless the limit is not a finite number above 0.
 * Runs on the caller's thread and keeps no pointer to its arguments. */
int32_t tiny_lod_build_cpu(const void* splats, uint32_t count, uint32_t stride,
                           const uint16_t* sh, uint32_t sh_coefficients, TinyLodOutput* output,
                           float lod_base, float covariance_limit);

/* Frees the arrays still held by `output` and zeroes all of it; null is fine. */
void tiny_lod_output_free(TinyLodOutput* output);

#ifdef __cplusplus
}
#endif

#endif
