/*
 * Holds the OpenCL C source shared by the tests and builds it once into a program on a shared
 * context. Asking for the program creates the context first, so callers need no set order.
 */
#include "platform/compute/test_support.h"

namespace compute::testing {
namespace {

// Warnings fail the build, so one in any kernel here takes down every test that uses this program.
// Packed coordinates get 10 bits each for x and y: (1, 2, 3) gives 1 + 2048 + 3145728 = 3147777,
// and an x or y of 1024 or more would run into the next field. The id checks let a launch be
// larger than the real count without touching memory past it. In group_sums, inputs 1, 2, 3, 4
// become 4, 6 at stride 2 and 10 at stride 1; each barrier makes one step's sums visible to the
// next.
constexpr char const* kTestKernels = R"CL(
#pragma OPENCL FP_CONTRACT OFF

uint pack_coords(uint x, uint y, uint z) { return x | (y << 10) | (z << 20); }

// One cell per item of an nx × ny × nz grid; the true counts come from the caller.
kernel void write_coords(global uint* out, uint nx, uint ny, uint nz) {
  uint x = get_global_id(0);
  uint y = get_global_id(1);
  uint z = get_global_id(2);
  if (x >= nx || y >= ny || z >= nz) return;
  out[x + nx * (y + ny * z)] = pack_coords(x, y, z);
}

// Every launched work-item records its group and local ids, laid out by the launched grid.
kernel void write_group_ids(global uint* out) {
  size_t i = get_global_id(0) + get_global_size(0) * (get_global_id(1) + get_global_size(1) * get_global_id(2));
  out[2 * i] = pack_coords(get_group_id(0), get_group_id(1), get_group_id(2));
  out[2 * i + 1] = pack_coords(get_local_id(0), get_local_id(1), get_local_id(2));
}

kernel void add_one(global const float* in, global float* out, uint n) {
  uint i = get_global_id(0);
  if (i >= n) return;
  out[i] = in[i] + 1.0f;
}

typedef struct {
  uint count;
  uint stride;
  float scale;
  float offset;
} AffineParams;

kernel void affine_strided(global const float* in, global float* out, AffineParams p) {
  uint i = get_global_id(0);
  if (i >= p.count) return;
  out[i] = in[i * p.stride] * p.scale + p.offset;
}

// Sum of each group's inputs, reduced in local memory (the group size is a power of two).
kernel void group_sums(global const uint* in, global uint* out, local uint* scratch) {
  uint lid = get_local_id(0);
  scratch[lid] = in[get_global_id(0)];
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint stride = get_local_size(0) / 2; stride > 0; stride /= 2) {
    if (lid < stride) scratch[lid] += scratch[lid + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) out[get_group_id(0)] = scratch[0];
}
)CL";

}  // namespace

Context const& context() {
  // A local static is initialised once even when threads race here. If the constructor throws, it
  // stays unset and the next call tries again.
  static Context const* const instance = new Context();
  return *instance;
}

Program const& program() {
  static Program const* const instance = new Program(context(), kTestKernels);
  return *instance;
}

}  // namespace compute::testing
