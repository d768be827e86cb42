/*
 * Performs one refinement step on a splat model in place: it removes unhealthy splats, chooses
 * survivors to split, splits them, shrinks scales and clears the gathered statistics. Choices
 * build up in one flag array shared by three passes, for replacement, screen size and gradient, so
 * a splat is split at most once per step. The row map in the result lets a caller carry per-splat
 * data over to the new order. Random numbers come from the caller's generator, so the order of
 * draws is part of a seeded run's result.
 */
#include "orvane/data/refine.h"

#include <algorithm>
#include <cmath>

#include "orvane/data/random.h"

namespace orvane {
namespace {

// Two forms keep the argument of exp at or below 0. With the second form alone, x = 100 would
// overflow to infinity over infinity, which is not a number.
float sigmoid(float x) {
  if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (1.0f + e);
}

bool allFinite(const float* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Rebuilds a flat array from the listed rows, each width values long: with width 10, row 2 is
// values 20 to 29. Arrays that describe the same splats must be filtered with the same list to
// stay aligned.
template <typename T>
void keepRows(std::vector<T>& values, const std::vector<uint32_t>& rows, size_t width) {
  std::vector<T> kept;
  kept.reserve(rows.size() * width);
  for (uint32_t r : rows) {
    kept.insert(kept.end(), values.begin() + static_cast<std::ptrdiff_t>(r * width),
                values.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  }
  values = std::move(kept);
}

}  // namespace

// Draws up to k splats without repeats, each with a chance proportional to its weight. Flags
// already set in chosen are respected, so successive calls add to one selection. Each round scans
// the weights again, so the cost grows with k times their number.
void addWeightedUnique(const std::vector<float>& weights, uint32_t k, std::vector<uint8_t>& chosen,
                       std::mt19937& rng, uint32_t& chosenCount) {
  auto counts = [&](size_t i) { return weights[i] > 0.0f && std::isfinite(weights[i]) && !chosen[i]; };
  for (uint32_t round = 0; round < k; ++round) {
    if (weights.empty()) return;
    // Summed afresh each round, since the previous pick no longer counts.
    double total = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      if (counts(i)) total += weights[i];
    }
    if (!(total > 0)) return;
    const double goal = total * uniformDouble64(rng);
    double running = 0;
    size_t pick = weights.size();
    for (size_t i = 0; i < weights.size(); ++i) {
      if (!counts(i)) continue;
      running += weights[i];
      // With weights 1, 3, 4 and a draw of 0.5 the goal is 4; the running sum goes 1, 4 and index
      // 1 is picked.
      if (running >= goal) {
        pick = i;
        break;
      }
    }
    if (pick == weights.size()) {
      // Rounding left the goal beyond the sum: the first counting splat.
      for (size_t i = 0; i < weights.size(); ++i) {
        if (counts(i)) {
          pick = i;
          break;
        }
      }
      if (pick == weights.size()) return;
    }
    chosen[pick] = 1;
    ++chosenCount;
  }
}

RefineResult refineSplatsOrvaneStyle(SplatData& splats, const TrainConfig& config, uint32_t iter,
                                     std::mt19937& rng) {
  const size_t n = splats.count();
  RefineResult result;
  result.countBefore = static_cast<uint32_t>(n);
  if (iter == 0 || config.refineEvery == 0 || iter % config.refineEvery != 0 || n == 0) return result;
  // Must come before pruning, which indexes the statistics by splat row.
  splats.ensureRefineStats();
  const size_t coeffs = 3 * static_cast<size_t>(shCoefficientCount(splats.shDegree));

  // Robust bounds of the finite splats.
  float extent[3] = {1, 1, 1}, centre[3] = {0, 0, 0};
  {
    std::vector<float> axis[3];
    for (size_t i = 0; i < n; ++i) {
      const float* t = &splats.transforms[10 * i];
      if (!allFinite(t, 10)) continue;
      for (int a = 0; a < 3; ++a) axis[a].push_back(t[a]);
    }
    if (!axis[0].empty()) {
      for (int a = 0; a < 3; ++a) {
        std::sort(axis[a].begin(), axis[a].end());
        const size_t k = axis[a].size();
        // The 10% and 90% points keep a few stray splats from stretching the bounds. With 15
        // values these are sorted indices 1 and 13.
        const float lo = axis[a][static_cast<size_t>(std::floor(0.1f * static_cast<float>(k)))];
        const float hi = axis[a][std::min(k - 1, static_cast<size_t>(std::floor(0.9f * static_cast<float>(k))))];
        extent[a] = std::max(hi - lo, 0.0f);
        centre[a] = (lo + hi) / 2.0f;
      }
    }
  }
  // Kept away from 0 and 1 so that the opacities limited by it further down have a finite logit.
  const float minOpacity = std::clamp(config.lowOpacityRelocateThreshold, 1e-6f, 1.0f - 1e-6f);
  // The floor of 0.01 keeps the bound at 1 or more when the splats nearly coincide. Extents of 2,
  // 5 and 1 give 500.
  const float bound = 100.0f * std::max({extent[0], extent[1], extent[2], 0.01f});

  std::vector<uint32_t> healthy;
  healthy.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const float* t = &splats.transforms[10 * i];
    if (!allFinite(t, 10) || !allFinite(&splats.sh[coeffs * i], coeffs) || !std::isfinite(splats.opacity[i])) {
      continue;
    }
    if (!(sigmoid(splats.opacity[i]) >= minOpacity)) continue;
    bool ok = true;
    for (int a = 0; a < 3 && ok; ++a) {
      const float s = std::exp(t[7 + a]);
      ok = s >= 1e-10f && s <= bound && std::fabs(t[a] - centre[a]) <= bound;
    }
    if (ok) healthy.push_back(static_cast<uint32_t>(i));
  }
  auto zeroStats = [&splats] {
    splats.ensureRefineStats();
    for (auto* stat : {&splats.refineGrad, &splats.refineVisible, &splats.refineScreenSize}) {
      std::fill(stat->begin(), stat->end(), 0.0f);
    }
  };
  // If no splat passes, the model is kept whole rather than emptied, and the result reports no
  // pruning.
  if (healthy.empty()) {
    zeroStats();
    return result;
  }

  if (healthy.size() < n) {
    keepRows(splats.transforms, healthy, 10);
    keepRows(splats.sh, healthy, coeffs);
    keepRows(splats.opacity, healthy, 1);
    keepRows(splats.refineGrad, healthy, 1);
    keepRows(splats.refineVisible, healthy, 1);
    keepRows(splats.refineScreenSize, healthy, 1);
    result.pruned = static_cast<uint32_t>(n - healthy.size());
  }
  // Entry j is the old row of the splat now at j: if rows 1 and 3 of 5 are pruned, it is 0, 2, 4.
  // Splits append further entries.
  result.rowRemap = healthy;
  const size_t m = healthy.size();

  std::vector<uint8_t> chosen(m, 0);
  uint32_t chosenCount = 0;
  // The least opacity at which both halves of a split stay above minOpacity. For 0.1 this is 1 -
  // 0.81 = 0.19.
  const float t = 1.0f - (1.0f - minOpacity) * (1.0f - minOpacity);
  const uint64_t maxSplats = config.maxSplats;

  if (result.pruned > 0 && m < maxSplats) {
    std::vector<float> weights(m, 0.0f);
    for (size_t j = 0; j < m; ++j) {
      const float alpha = sigmoid(splats.opacity[j]);
      if (alpha > t && splats.refineVisible[j] > 0) weights[j] = alpha * splats.refineVisible[j];
    }
    addWeightedUnique(weights, result.pruned, chosen, rng, chosenCount);
    result.replaced = chosenCount;
  }

  if (iter < config.growthStopIter) {
    if (config.splitAtScreenSize > 0 && m + chosenCount < maxSplats) {
      // A split adds one row net, so each chosen splat already uses up one place. The check before
      // it keeps this unsigned subtraction from wrapping.
      uint64_t room = maxSplats - (m + chosenCount);
      for (size_t j = 0; j < m && room > 0; ++j) {
        if (!chosen[j] && splats.refineVisible[j] > 0 && splats.refineScreenSize[j] > config.splitAtScreenSize) {
          chosen[j] = 1;
          ++chosenCount;
          ++result.oversized;
          --room;
        }
      }
    }
    if (m + chosenCount < maxSplats) {
      for (size_t j = 0; j < m; ++j) {
        if (splats.refineVisible[j] > 0 && splats.refineGrad[j] > config.growthGradThreshold) ++result.aboveThreshold;
      }
      result.target = static_cast<uint32_t>(
          std::round(config.growthSelectFraction * static_cast<float>(result.aboveThreshold)));
      // Pruned splats are taken off the target. With 40 above the threshold, a fraction of 0.25
      // and 4 pruned, the target is 10 and the budget 6. The comparison avoids unsigned
      // wrap-around.
      result.growthBudget = result.target < result.pruned ? 0 : result.target - result.pruned;
      const uint64_t k = std::min<uint64_t>(maxSplats - (m + chosenCount), result.growthBudget);
      if (k > 0) {
        std::vector<float> weights(m, 0.0f);
        for (size_t j = 0; j < m; ++j) {
          if (sigmoid(splats.opacity[j]) > t && splats.refineVisible[j] > 0 &&
              splats.refineGrad[j] > config.growthGradThreshold) {
            weights[j] = splats.refineGrad[j];
          }
        }
        const uint32_t before = chosenCount;
        addWeightedUnique(weights, static_cast<uint32_t>(k), chosen, rng, chosenCount);
        result.highGrad = chosenCount - before;
      }
    }
  }

  // Split: each chosen splat becomes two half-size splats a random offset apart.
  NormalDraws normal(0.0f, 0.70710677f);
  // Subtracting this divides a scale by the square root of 2, halving its variance. The random
  // offset, with deviation 0.7071 per unit scale, supplies the other half on average, so the pair
  // keeps the original spread.
  const float lnSqrt2 = 0.34657362f;
  for (size_t j = 0; j < m; ++j) {
    // Replacements are limited by the pruned count and not by the free room, so the cap is checked
    // again here; choices left over stay unsplit.
    if (splats.count() >= maxSplats) break;
    if (!chosen[j]) continue;
    float* tj = &splats.transforms[10 * j];
    float q[4] = {tj[3], tj[4], tj[5], tj[6]};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(len > 1e-20f) || !std::isfinite(len)) {
      q[0] = 1, q[1] = 0, q[2] = 0, q[3] = 0;
    } else {
      for (float& v : q) v /= len;
    }
    const float s[3] = {std::exp(tj[7]), std::exp(tj[8]), std::exp(tj[9])};
    // Separate declarations fix the order of the draws. The generator object outlives the loop
    // because it holds back every second value, which may go to the next splat.
    const float n1 = normal(rng), n2 = normal(rng), n3 = normal(rng);
    const float v[3] = {s[0] * n1, s[1] * n2, s[2] * n3};
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float offset[3] = {
        (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
        2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
        2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2]};

    // Solves 1 - (1 - a)^2 = alpha, so two overlapping halves cover as much as the original: 0.75
    // becomes 0.5 each.
    float alpha = 1.0f - std::sqrt(std::max(1.0f - sigmoid(splats.opacity[j]), 0.0f));
    if (alpha < minOpacity) alpha = minOpacity;
    if (alpha > 1.0f - minOpacity) alpha = 1.0f - minOpacity;
    alpha = std::clamp(alpha, 1e-6f, 1.0f - 1e-6f);
    const float logit = std::log(alpha / (1.0f - alpha));

    // Built before tj is changed below, so the two halves end up at plus and minus the offset from
    // the old centre.
    const float added[10] = {tj[0] + offset[0], tj[1] + offset[1], tj[2] + offset[2], q[0], q[1], q[2], q[3],
                             tj[7] - lnSqrt2,   tj[8] - lnSqrt2,   tj[9] - lnSqrt2};
    for (int a = 0; a < 3; ++a) {
      tj[a] -= offset[a];
      tj[7 + a] -= lnSqrt2;
    }
    splats.opacity[j] = logit;
    // Appending may move the arrays: tj is not used after this point.
    splats.transforms.insert(splats.transforms.end(), added, added + 10);
    // A separate copy is needed, because a vector must not insert a range of its own elements.
    const std::vector<float> sh(splats.sh.begin() + static_cast<std::ptrdiff_t>(coeffs * j),
                                splats.sh.begin() + static_cast<std::ptrdiff_t>(coeffs * (j + 1)));
    splats.sh.insert(splats.sh.end(), sh.begin(), sh.end());
    splats.opacity.push_back(logit);
    splats.refineGrad.push_back(0);
    splats.refineVisible.push_back(0);
    splats.refineScreenSize.push_back(0);
    result.rowRemap.push_back(kNewRow);
    ++result.added;
  }

  const float progress =
      config.totalTrainIters == 0 ? 1.0f
                                  : std::min(static_cast<float>(iter) / static_cast<float>(config.totalTrainIters), 1.0f);
  // Decay fades out as training proceeds: with scaleDecay 0.01 and progress 0.25 the factor is
  // 0.9925, and at the end it is 1.
  const float factor = 1.0f - config.scaleDecay * (1.0f - progress);
  if (factor > 0 && factor != 1.0f) {
    // Adding to a log-scale multiplies the scale. This also runs when no row was added or removed,
    // so scales can change while result.changed is false.
    const float shift = std::log(factor);
    for (size_t i = 0; i < splats.count(); ++i) {
      for (int a = 7; a < 10; ++a) {
        float& ls = splats.transforms[10 * i + a];
        if (std::isfinite(ls)) ls += shift;
      }
    }
  }

  zeroStats();
  result.changed = result.pruned > 0 || result.added > 0;
  // Without added or removed rows the map would be the identity; it is left empty instead.
  if (!result.changed) result.rowRemap.clear();
  return result;
}

}  // namespace orvane
