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
};

// MemFree plus Inactive of a /proc/meminfo text, in bytes; none when either line is missing or
// malformed, or the sum does not fit.
std::optional<std::uint64_t> parseMemInfoFreeAndInactiveBytes(std::string_view meminfo);

// The running machine: sysconf's physical page count times its page size, and /proc/meminfo.
MemoryStatisticsSource systemMemoryStatistics();

}  // namespace nimbrel
