// The trainer's options a workspace stores: the image size choice and the bounds of the splat
// count. They live here, below the trainer runner, so that the workspace record can hold them
// typed; the runner names them as its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel::records {

enum class OrvaneImageResolutionLimit { standard1920, max };
inline constexpr std::array allOrvaneImageResolutionLimits{OrvaneImageResolutionLimit::standard1920,
                                                           OrvaneImageResolutionLimit::max};
// "1920" or "max".
std::string_view rawValue(OrvaneImageResolutionLimit limit);
// Exact match of "1920" or "max"; none otherwise.
std::optional<OrvaneImageResolutionLimit> orvaneImageResolutionLimitFromRaw(std::string_view raw);

inline constexpr std::int64_t minimumMaxSplats = 50000;
inline constexpr std::int64_t maximumMaxSplats = 50000000;

}  // namespace nimbrel::records
