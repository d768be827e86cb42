/*
 * Works out a memory budget in bytes: a share of physical memory, lowered to a share of the
 * available memory when that is known. The readings come through a struct of callables, so the
 * calculation works on whatever source it is handed; the system's source uses sysconf,
 * /proc/meminfo, the address-space limit and /proc/self/statm. An availability reading that fails
 * becomes an empty optional and drops out of the minimum instead of counting as zero.
 */
#include "app/platform/system/memory_statistics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace nimbrel {

namespace {

// The value of a "Name:   1234 kB" line in bytes; none when absent or malformed.
std::optional<std::uint64_t> memInfoField(std::string_view text, std::string_view name) {
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // The colon must follow the name directly, so "Inactive" does not match "Inactive(anon):". The
    // size check keeps the index of that colon inside the line.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    std::size_t i = name.size() + 1;
    while (i < line.size() && line[i] == ' ') ++i;
    std::uint64_t value = 0;
    bool any = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      // Unchecked, a number that is too long would wrap to a small, plausible one;
      // 18446744073709551616 is refused when its last digit is added.
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<std::uint64_t>(line[i] - '0'), &value)) {
        return std::nullopt;
      }
      any = true;
      ++i;
    }
    if (!any) return std::nullopt;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::string_view unit = line.substr(i);
    std::uint64_t multiplier = 1;
    // A number without a unit is taken as it stands; any other text after it, even a trailing
    // space behind the unit, rejects the field.
    if (unit == "kB") {
      multiplier = 1024;
    } else if (!unit.empty()) {
      return std::nullopt;
    }
    if (__builtin_mul_overflow(value, multiplier, &value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parseMemInfoFreeAndInactiveBytes(std::string_view meminfo) {
  const auto freeBytes = memInfoField(meminfo, "MemFree");
  const auto inactiveBytes = memInfoField(meminfo, "Inactive");
  if (!freeBytes || !inactiveBytes) return std::nullopt;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(*freeBytes, *inactiveBytes, &sum)) return std::nullopt;
  return sum;
}

namespace {

// Truncation of a non-negative double into u64, saturating where the product cannot fit.
std::uint64_t truncateToU64(double value) {
  // Written as a negation so that NaN, which fails every ordered comparison, also gives 0.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly. Converting a value that large to 64 bits
  // would be undefined behaviour, so it is caught before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The process's mapped size: the first field of /proc/self/statm, in pages.
std::optional<std::uint64_t> mappedBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long pages = 0;
  const int read = std::fscanf(file, "%llu", &pages);
  std::fclose(file);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (read != 1 || pageSize <= 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::uint64_t memoryBudgetBytes(const MemoryStatisticsSource& statistics, double physicalRatio,
                                double availableRatio) {
  const std::uint64_t physicalBudget =
      truncateToU64(physicalRatio * static_cast<double>(statistics.physicalMemoryBytes()));
  std::optional<std::uint64_t> available;
  if (statistics.freeAndInactiveBytes) available = statistics.freeAndInactiveBytes();
  // The smaller of the readings that exist wins: with 8 GiB free and inactive but 2 GiB of address
  // space left, 2 GiB is available.
  if (statistics.addressSpaceLeftBytes) {
    if (const auto left = statistics.addressSpaceLeftBytes()) {
      available = available ? std::min(*available, *left) : *left;
    }
  }
  if (!available) return physicalBudget;
  return std::min(physicalBudget, truncateToU64(availableRatio * static_cast<double>(*available)));
}

std::uint64_t systemMemoryBudgetBytes() { return memoryBudgetBytes(systemMemoryStatistics()); }

MemoryStatisticsSource systemMemoryStatistics() {
  MemoryStatisticsSource source;
  source.physicalMemoryBytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // An unknown size is reported as 0, which brings the whole budget down to 0.
    if (pages <= 0 || pageSize <= 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  };
  source.freeAndInactiveBytes = []() -> std::optional<std::uint64_t> {
    std::ifstream file("/proc/meminfo");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) return std::nullopt;
    return parseMemInfoFreeAndInactiveBytes(text.str());
  };
  source.addressSpaceLeftBytes = []() -> std::optional<std::uint64_t> {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto mapped = mappedBytes();
    if (!mapped) return std::nullopt;
    // The subtraction is unsigned: with more mapped than the limit allows, it would wrap to a huge
    // amount instead of giving 0.
    return limit.rlim_cur > *mapped ? limit.rlim_cur - *mapped : 0;
  };
  return source;
}

}  // namespace nimbrel
