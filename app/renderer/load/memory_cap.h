// How many splats a scene may keep on this machine.
#pragma once

#include <cstdint>

#include "app/platform/system/memory_statistics.h"

namespace nimbrel {

inline constexpr std::uint64_t ramCapBytesPerSplatEstimate = 640;
inline constexpr double ramCapPhysicalBudgetRatio = 0.7;
inline constexpr double ramCapAvailableBudgetRatio = 0.85;
inline constexpr double ramCapPointMultiplier = 2.0;

// The allowed count, 0 .. requested: 0 when requested < 1 (without reading any statistics) or
// when not even one splat fits the budget, else 2 x budget / (bytesPerSplat + 640) clamped to
// 1 .. requested. The budget is the smaller of 70% of physical memory and 85% of free plus
// inactive memory (the physical share alone when that cannot be read), and of 85% of what the
// process's address-space limit leaves when it has one.
std::int64_t maxSplatsForAvailableMemory(std::int64_t requested, std::uint64_t bytesPerSplat,
                                         const MemoryStatisticsSource& statistics);

// The RAD loads size themselves against physical memory alone: 80% of it, at 1,236 bytes per
// splat (the file bytes of a chunk, its decoded values and the GPU records held at once).
inline constexpr double radPhysicalBudgetRatio = 0.8;
inline constexpr std::uint64_t radBytesPerSplat = 1236;

// How many splats a RAD scene may hold on a machine with `physicalMemoryBytes` of memory.
std::int64_t radSplatCap(std::uint64_t physicalMemoryBytes);

}  // namespace nimbrel
