/*
 * Turns memory budgets into splat counts in two ways. The general cap weighs a request against
 * live statistics and never exceeds it, while the RAD cap is an integer division of a fixed share
 * of physical memory, with no request to clamp to.
 */
#include "app/renderer/load/memory_cap.h"

#include <limits>

namespace nimbrel {

namespace {

// Truncation of a non-negative double into u64, saturating where the product cannot fit.
std::uint64_t truncateToU64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::int64_t maxSplatsForAvailableMemory(std::int64_t requested, std::uint64_t bytesPerSplat,
                                         const MemoryStatisticsSource& statistics) {
  if (requested < 1) return 0;
  std::uint64_t perSplat = 0;
  if (__builtin_add_overflow(bytesPerSplat, ramCapBytesPerSplatEstimate, &perSplat)) return 0;

  const std::uint64_t budget =
      memoryBudgetBytes(statistics, ramCapPhysicalBudgetRatio, ramCapAvailableBudgetRatio);
  if (budget < perSplat) return 0;

  const double n = (static_cast<double>(budget) / static_cast<double>(perSplat)) *
                   ramCapPointMultiplier;
  // Compared while still a double, so the cast below only sees values under requested and cannot
  // overflow. At 640 bytes, 10,952,166,604 / 640 x 2 = 34,225,520.6, cut to 34,225,520.
  if (n >= static_cast<double>(requested)) return requested;
  const auto allowed = static_cast<std::int64_t>(n);
  return allowed < 1 ? 1 : allowed;
}

std::int64_t radSplatCap(std::uint64_t physicalMemoryBytes) {
  const std::uint64_t budget = truncateToU64(radPhysicalBudgetRatio * static_cast<double>(physicalMemoryBytes));
  return static_cast<std::int64_t>(budget / radBytesPerSplat);
}

}  // namespace nimbrel
