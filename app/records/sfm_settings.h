// The two setting enumerations of structure-from-motion that records and the COLMAP runner share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel::records {

// Only "colmap" has a runner; "apple" is still accepted in settings and records.
enum class SfMBackend { apple, colmap };
inline constexpr std::array allSfMBackends{SfMBackend::apple, SfMBackend::colmap};
std::string_view rawValue(SfMBackend backend);
std::optional<SfMBackend> sfmBackendFromRaw(std::string_view raw);

// Sequential matching overlap of 360 rig input; the raw value is what records store and what
// COLMAP receives.
enum class SphericalSequentialMatchingOverlap : std::int64_t { four = 4, six = 6, eight = 8 };
inline constexpr std::array allSphericalSequentialMatchingOverlaps{
    SphericalSequentialMatchingOverlap::four, SphericalSequentialMatchingOverlap::six,
    SphericalSequentialMatchingOverlap::eight};
std::optional<SphericalSequentialMatchingOverlap> sphericalSequentialMatchingOverlapFromRaw(
    std::int64_t raw);

}  // namespace nimbrel::records
