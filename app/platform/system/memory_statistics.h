// The kernel's memory figures that the renderer's memory cap needs, behind a seam so callers can
// be tested with any machine's numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace nimbrel {

// Each figure is read only when asked for, so a caller that needs none reads nothing.
struct MemoryStatisticsSource {
  // Bytes of physical memory.
  std::function<std::uint64_t()> physicalMemoryBytes;
  // Bytes in free plus inactive pages; none when the statistics cannot be read.
  std::function<std::optional<std::uint64_t>()> freeAndInactiveBytes;
  // Bytes the process may still map under its address-space limit (ulimit -v); none without a
  // limit or when it cannot be read. Optional: a source without it has no such limit.
  std::function<std::optional<std::uint64_t>()> addressSpaceLeftBytes;
};

// The memory a reader or a load may plan to hold at once: `physicalRatio` of physical memory,
// lowered to `availableRatio` of what is free (free plus inactive pages, and what the address
// space limit leaves) when those figures can be read. Memory that a file header only claims to
// need is checked against this before anything is allocated: past it, the allocation would
// fail midway, or a driver would abort the process.
std::uint64_t memoryBudgetBytes(const MemoryStatisticsSource& statistics, double physicalRatio = 0.7,
                                double availableRatio = 0.85);

// memoryBudgetBytes of the running machine.
std::uint64_t systemMemoryBudgetBytes();

// MemFree plus Inactive of a /proc/meminfo text, in bytes; none when either line is missing or
// malformed, or the sum does not fit.
std::optional<std::uint64_t> parseMemInfoFreeAndInactiveBytes(std::string_view meminfo);

// The running machine: sysconf's physical page count times its page size, and /proc/meminfo.
MemoryStatisticsSource systemMemoryStatistics();

}  // namespace nimbrel
