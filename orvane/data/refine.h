// Reshaping the splat set between training steps: prune unhealthy splats, choose splats to split
// (to replace the pruned ones, because they are large on screen, or for their gradient), split
// them in two, decay every scale and reset the refinement statistics.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"

namespace orvane {

inline constexpr uint32_t kNewRow = 0xFFFFFFFFu;

struct RefineResult {
  bool changed = false;
  uint32_t countBefore = 0;
  uint32_t pruned = 0;
  uint32_t added = 0;
  uint32_t replaced = 0;
  uint32_t oversized = 0;
  uint32_t aboveThreshold = 0;
  uint32_t target = 0;
  uint32_t growthBudget = 0;
  uint32_t highGrad = 0;
  // For each row of the refined model its row on entry, or kNewRow; empty when not changed.
  std::vector<uint32_t> rowRemap;
};

// Refines on iterations that are a positive multiple of refineEvery; otherwise nothing happens.
// rng is the driver's generator; only the draws described here advance it.
RefineResult refineSplatsOrvaneStyle(SplatData& splats, const TrainConfig& config, uint32_t iter,
                                     std::mt19937& rng);

// Up to k rounds, each choosing one unchosen splat with probability proportional to its weight
// (weights that are not positive and finite do not count).
void addWeightedUnique(const std::vector<float>& weights, uint32_t k, std::vector<uint8_t>& chosen,
                       std::mt19937& rng, uint32_t& chosenCount);

}  // namespace orvane
