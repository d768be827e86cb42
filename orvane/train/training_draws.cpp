/*
 * Draws bounded integers by rejection and builds the view shuffle on them; the background noise
 * takes raw generator outputs. How many outputs each call consumes is part of its behaviour, since
 * later draws depend on it.
 */
#include "orvane/train/training_draws.h"

#include <cmath>
#include <limits>
#include <utility>

namespace orvane {

uint64_t uniformIndex(std::mt19937& rng, uint64_t maxInclusive) {
  if (maxInclusive == 0) return 0;
  if (maxInclusive <= 0xFFFFFFFFu) {
    const uint64_t range = maxInclusive + 1;  // at most 2^32
    // The largest multiple of range up to 2^32. For range 7 it is 4294967292, so the top 4 outputs
    // are redrawn.
    const uint64_t limit = (uint64_t(1) << 32) / range * range;
    for (;;) {
      const uint64_t u = rng();
      if (u < limit) return u % range;
    }
  }
  auto draw64 = [&rng] {
    const uint64_t low = rng();
    const uint64_t high = rng();
    return low | high << 32;
  };
  // Here maxInclusive + 1 would wrap to 0 and the division below would fail.
  if (maxInclusive == std::numeric_limits<uint64_t>::max()) return draw64();
  const uint64_t range = maxInclusive + 1;
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / range * range;
  for (;;) {
    const uint64_t u = draw64();
    if (u < limit) return u % range;
  }
}

void shuffleViewOrder(std::vector<uint64_t>& order, std::mt19937& rng) {
  const std::size_t n = order.size();
  if (n < 2) return;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const uint64_t j = uniformIndex(rng, n - 1 - i);
    if (j != 0) std::swap(order[i], order[i + j]);
  }
}

void addBackgroundNoise(float (&color)[3], float strength, std::mt19937& rng) {
  // Written as a negation so that NaN also returns without drawing.
  if (!(strength > 0)) return;
  const float twice = 2.0f * strength;
  for (float& c : color) {
    const auto u = static_cast<float>(static_cast<double>(rng()) * 0x1p-32);
    c = c + std::fma(twice, u, -strength);
  }
}

}  // namespace orvane
