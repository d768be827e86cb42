/*
 * Checks a launch, works out its global size and queues it without waiting. Both public functions
 * follow the same order: checkGroup, then the empty test, then the per-dimension products, then
 * enqueue. That order matters because the later arithmetic divides by group sizes, which
 * checkGroup has shown to be non-zero.
 */
#include "platform/compute/launch.h"

#include <limits>
#include <string>

#include "platform/compute/error.h"

namespace compute {
namespace {

void checkGroup(Kernel const& kernel, Extent const& grid, Extent const& group) {
  if (group.dims != grid.dims) {
    throw ComputeError(CL_INVALID_WORK_DIMENSION,
                       "Launch of kernel " + kernel.name() + " with a " +
                           std::to_string(grid.dims) + "-D grid but a " +
                           std::to_string(group.dims) + "-D work-group");
  }
  for (cl_uint d = 0; d < group.dims; ++d) {
    if (group.size[d] == 0) {
      throw ComputeError(CL_INVALID_WORK_GROUP_SIZE,
                         "Launch of kernel " + kernel.name() + " with an empty work-group");
    }
  }
}

bool empty(Extent const& grid) {
  for (cl_uint d = 0; d < grid.dims; ++d) {
    if (grid.size[d] == 0) return true;
  }
  return false;
}

void enqueue(Context const& context, Kernel const& kernel, std::array<std::size_t, 3> const& global,
             Extent const& group) {
  // The null offset makes global ids start at 0. One dimension count serves both arrays because
  // checkGroup has already matched them.
  cl_int const err = clEnqueueNDRangeKernel(context.clQueue(), kernel.clKernel(), group.dims,
                                            nullptr, global.data(), group.size.data(), 0, nullptr,
                                            nullptr);
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to launch kernel " + kernel.name());
}

// count × factor or ceil(count / factor) × factor, refusing sizes the host cannot represent.
std::size_t checkedProduct(Kernel const& kernel, std::size_t a, std::size_t b) {
  // Dividing the maximum by b tests for overflow without overflowing; b must not be 0.
  if (a > std::numeric_limits<std::size_t>::max() / b) {
    throw ComputeError(CL_INVALID_GLOBAL_WORK_SIZE,
                       "Launch of kernel " + kernel.name() + " with a grid too large to address");
  }
  return a * b;
}

}  // namespace

void launchItems(Context const& context, Kernel const& kernel, Extent items, Extent group) {
  checkGroup(kernel, items, group);
  // Comes after checkGroup, so a bad group is reported even when there is no work.
  if (empty(items)) return;
  std::array<std::size_t, 3> global{1, 1, 1};
  for (cl_uint d = 0; d < items.dims; ++d) {
    // Rounds up without adding first, which could overflow: 1000 items in groups of 64 give 15 + 1
    // = 16 groups, a grid of 1024.
    std::size_t const groups = items.size[d] / group.size[d] + (items.size[d] % group.size[d] != 0);
    global[d] = checkedProduct(kernel, groups, group.size[d]);
  }
  enqueue(context, kernel, global, group);
}

void launchGroups(Context const& context, Kernel const& kernel, Extent groups, Extent group) {
  checkGroup(kernel, groups, group);
  if (empty(groups)) return;
  std::array<std::size_t, 3> global{1, 1, 1};
  for (cl_uint d = 0; d < groups.dims; ++d) {
    // No rounding is needed: 3 groups of 16 give exactly 48 work-items.
    global[d] = checkedProduct(kernel, groups.size[d], group.size[d]);
  }
  enqueue(context, kernel, global, group);
}

}  // namespace compute
