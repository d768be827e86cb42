// Kernel launches. Two shapes, each 1-, 2- or 3-D:
//
//  launchItems(context, kernel, items, group)
//    "N work-items": the grid is `items` rounded up to whole groups of `group`, so the last group
//    in each dimension may hold surplus work-items. The kernel gets the true count from its own
//    arguments, set by the caller (a `uint n`, or the sizes in its parameter block), and every
//    surplus work-item returns at once:  if (get_global_id(0) >= n) return;
//
//  launchGroups(context, kernel, groups, group)
//    "G groups of a fixed size": exactly groups × group work-items, for kernels whose work is
//    organised per group (reductions, scans, sorts in local memory).
//
// A launch with 0 in any dimension of `items` or `groups` enqueues nothing. Launches are
// asynchronous: Context::finish() waits, and a blocking read waits for everything before it.
#pragma once

#include <array>
#include <cstddef>

#include "platform/compute/context.h"
#include "platform/compute/kernel.h"

namespace compute {

// A 1-, 2- or 3-D size; unused dimensions are 1.
struct Extent {
  Extent(std::size_t x) : size{x, 1, 1}, dims(1) {}
  Extent(std::size_t x, std::size_t y) : size{x, y, 1}, dims(2) {}
  Extent(std::size_t x, std::size_t y, std::size_t z) : size{x, y, z}, dims(3) {}

  std::array<std::size_t, 3> size;
  cl_uint dims;
};

// `group` must have as many dimensions as `items`/`groups` and no 0 in them.
void launchItems(Context const& context, Kernel const& kernel, Extent items, Extent group);
void launchGroups(Context const& context, Kernel const& kernel, Extent groups, Extent group);

}  // namespace compute
