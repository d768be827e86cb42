// What a heavy step is expected to need in RAM, whether that calls for a warning, and the
// texts of the live RAM figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/colmap/colmap_memory_budget.h"

namespace nimbrel::model {

struct MemoryUsageEstimate {
  std::string label;
  std::uint64_t estimatedBytes = 0;
  std::uint64_t physicalMemoryBytes = 0;
  // The quantity the estimate rests on, e.g. "14,400 images at 1024px".
  std::string detail;
  // The advice shown after the warning.
  std::string mitigation;

  // Peak RAM of a training run: the images (at most 1.5 GiB), 1,250 bytes per splat and 2 GiB;
  // a known sparse point count caps the splats the run will reach.
  static MemoryUsageEstimate trainerEstimate(std::int64_t maxSplats,
                                             std::optional<std::int64_t> imageCount,
                                             std::optional<std::int64_t> pointCount,
                                             std::uint64_t physicalMemoryBytes);
  // Peak RAM of COLMAP's extraction and matching with the threads the plan chose for the
  // machine: the larger of the two peaks. It reaches the warning only when one thread of either
  // is already more than the machine can spare.
  static MemoryUsageEstimate colmapEstimate(const colmap::ColmapMemoryPlan& plan,
                                            std::uint64_t physicalMemoryBytes);
  // The warning once the estimate reaches 45% of the machine's memory; none below it or when
  // the machine's memory is unknown (0).
  std::optional<std::string> warningMessage() const;
};

// A byte count in MB or GB (1000-based), as the memory warning shows it: "850 MB", "7.8 GB".
std::string decimalByteCountText(std::uint64_t bytes);
// A sampled resident size: "RAM"-less "512 MB" below 1 GiB, "1.5 GB" from it.
std::string memoryText(std::uint64_t bytes);
// The resident bytes of a /proc/PID/statm text (its second field, in pages); none when the text
// is malformed.
std::optional<std::uint64_t> parseStatmResidentBytes(std::string_view statm,
                                                     std::uint64_t pageSize);
// The resident bytes of a running process; none when it has ended or cannot be read.
std::optional<std::uint64_t> processResidentBytes(std::int64_t processIdentifier);

}  // namespace nimbrel::model
