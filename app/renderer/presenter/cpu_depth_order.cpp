/*
 * Turns splat centres into view depths, sorts depth and index pairs, and returns just the indices.
 */
#include "app/renderer/presenter/cpu_depth_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace nimbrel {

std::vector<DepthIndex> backToFrontOrder(const std::vector<Splat>& splats, const Mat4& viewModel) {
  std::vector<std::pair<float, std::uint32_t>> depths;
  depths.reserve(splats.size());
  for (std::uint32_t i = 0; i < splats.size(); ++i) {
    const Splat& s = splats[i];
    // The view looks along negative z: z = -5 gives depth 5.
    const float depth = -transformPoint(viewModel, {s.position[0], s.position[1], s.position[2]})[2];
    // A NaN would break the ordering the sort relies on.
    if (std::isfinite(depth) && depth > 0) depths.emplace_back(depth, i);
  }
  // Equal depths keep their input order.
  std::stable_sort(depths.begin(), depths.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<DepthIndex> order;
  order.reserve(depths.size());
  for (const auto& [depth, index] : depths) order.push_back({0, index});
  return order;
}

}  // namespace nimbrel
