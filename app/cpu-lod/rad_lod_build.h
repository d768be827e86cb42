/* The RAD export's level-of-detail build behind a plain C interface: the caller passes planar
 * float arrays and a result record; the callee zeroes the record, fills it only on success and
 * returns 0, or a non-zero status with the record zeroed (status 1 leaves it untouched). The
 * arrays of a filled record belong to it until rad_lod_output_free runs. */
#ifndef NIMBREL_APP_CPU_LOD_RAD_LOD_BUILD_H
#define NIMBREL_APP_CPU_LOD_RAD_LOD_BUILD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RadLodInput {
  const float* center_xyz; /* 3 per splat */
  const float* opacity;    /* 1 per splat, linear */
  const float* rgb_xyz;    /* 3 per splat */
  const float* scale_xyz;  /* 3 per splat, linear semi-axes */
  const float* quat_xyzw;  /* 4 per splat, x, y, z, w; need not be normalised */
  const float* sh1;        /* 9 per splat or null */
  const float* sh2;        /* 15 per splat or null */
  const float* sh3;        /* 21 per splat or null */
  uint32_t sh_degree;
  uint64_t count;
} RadLodInput;

typedef struct RadLodOutput {
  float* center_xyz;
  float* opacity;
  float* rgb_xyz;
  float* scale_xyz;
  float* quat_xyzw;
  float* sh1; /* null when sh_degree < 1 */
  float* sh2; /* null when sh_degree < 2 */
  float* sh3; /* null when sh_degree < 3 */
  uint16_t* child_count_u16;
  uint32_t* child_start_u32;
  uint32_t sh_degree;
  uint64_t count; /* tree nodes; the root is node 0 */
  void* owner;    /* only rad_lod_output_free touches it */
} RadLodOutput;

typedef struct RadLodError {
  int32_t code;
  char message[256]; /* always NUL-terminated */
} RadLodError;

enum {
  RAD_LOD_OK = 0,
  RAD_LOD_NULL_ARGUMENT = 1,
  RAD_LOD_BUILD_FAILED = 2,
  RAD_LOD_ALLOCATION_FAILED = 3,
  RAD_LOD_STOPPED = 4
};

/* Asked by a stoppable build between stretches of its work; a non-zero answer stops it. */
typedef int32_t (*RadLodShouldStop)(void* context);

/* Builds the tree of `input` with cells growing by `lod_base` per level (callers pass 1.5).
 * `error` may be null. Runs on the caller's thread and keeps no pointer to its arguments. */
int32_t rad_lod_build(const RadLodInput* input, RadLodOutput* output, float lod_base,
                      RadLodError* error);

/* rad_lod_build that asks `should_stop(context)` on the caller's thread between its passes, tree
 * levels and slices of its copying passes, so a caller that no longer wants the tree gets its
 * thread back within a fraction of a second: a non-zero answer ends the build with
 * RAD_LOD_STOPPED and the record zeroed. `should_stop` may be null. */
int32_t rad_lod_build_stoppable(const RadLodInput* input, RadLodOutput* output, float lod_base,
                                RadLodShouldStop should_stop, void* context, RadLodError* error);

/* Told once the build holds its own copy of the input and reads the caller's arrays no more. */
typedef void (*RadLodInputDone)(void* context);

/* rad_lod_build_stoppable that calls `input_done(context)` on the caller's thread once it has
 * copied the input, before it builds the tree beside that copy: the caller may release the input
 * arrays then, so the scene is not held twice while the tree grows. `input_done` may be null. */
int32_t rad_lod_build_releasing(const RadLodInput* input, RadLodOutput* output, float lod_base,
                                RadLodShouldStop should_stop, RadLodInputDone input_done, void* context,
                                RadLodError* error);

/* Releases every array of `output` and zeroes the record; null and zeroed records are fine. */
void rad_lod_output_free(RadLodOutput* output);

#ifdef __cplusplus
}
#endif

#endif
