/*
 * Ranks splat indices by opacity, cuts the list to the target size, sorts it back into index order
 * and then filters the transform, SH and opacity arrays with that one list. Sharing the list keeps
 * the arrays parallel, so a further per-splat array would have to be filtered here too.
 */
#include "orvane/train/decimation.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace orvane {
namespace {

template <typename T>
void keepRows(std::vector<T>& values, const std::vector<uint32_t>& rows, std::size_t width) {
  std::vector<T> kept;
  kept.reserve(rows.size() * width);
  for (uint32_t row : rows) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(row * width);
    kept.insert(kept.end(), first, first + static_cast<std::ptrdiff_t>(width));
  }
  values = std::move(kept);
}

}  // namespace

float stableSigmoid(float x) {
  // At x = -100, exp(-x) would overflow a float and yield 0; exp(x) stays a tiny positive number.
  if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (1.0f + e);
}

void decimateSplats(SplatData& splats, uint32_t keepPercent) {
  const auto count = static_cast<uint32_t>(splats.count());
  // The product is taken in 64 bits because count * keepPercent can exceed 32. An empty model ends
  // with target 0 through the min below.
  auto target = static_cast<uint32_t>(uint64_t(count) * keepPercent / 100);
  if (target == 0) target = 1;
  target = std::min(target, count);

  std::vector<float> opacity(count);
  for (uint32_t i = 0; i < count; ++i) opacity[i] = stableSigmoid(splats.opacity[i]);
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // A strict total order: a comparison with NaN would break the sort's contract.
  auto moreOpaque = [&opacity](uint32_t a, uint32_t b) {
    const bool nanA = std::isnan(opacity[a]), nanB = std::isnan(opacity[b]);
    if (nanA != nanB) return nanB;
    if (!nanA && opacity[a] != opacity[b]) return opacity[a] > opacity[b];
    return a < b;
  };
  std::sort(order.begin(), order.end(), moreOpaque);
  order.resize(target);
  // Restores the old relative order, which the opacity sort destroyed.
  std::sort(order.begin(), order.end());

  keepRows(splats.transforms, order, 10);
  keepRows(splats.sh, order, 3 * std::size_t(shCoefficientCount(splats.shDegree)));
  keepRows(splats.opacity, order, 1);
  splats.ensureRefineStats();
  for (auto* stat : {&splats.refineGrad, &splats.refineVisible, &splats.refineScreenSize}) {
    std::fill(stat->begin(), stat->end(), 0.0f);
  }
}

}  // namespace orvane
